#pragma once
// The web view inside a window of the GTK backend: the WebKit view with settings of its own, the
// making and renewing of it, the page it shows with the page's message handlers, the delivery of
// bridge messages to that page, and the state of the view's web process. Main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/app_context.h"

namespace zarivo::host {

class GtkHost;
class WebWindow;

class GtkWebView {
 public:
  // The view of `window` (which holds it), showing the page `config` names.
  GtkWebView(GtkHost& host, WebWindow& window, const WindowConfig& config);
  ~GtkWebView();
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  // Makes the view, related to `related` (sharing its web process) when given, else in `context`.
  // The window places it and loads the page.
  void create(WebKitWebContext* context, WebKitWebView* related);
  // Replaces the view with a new one related to `related`; the window places it and loads the
  // page in it.
  void renew(WebKitWebView* related);
  // Lets go of the view as its window is destroyed (the view goes with it): nothing is delivered
  // any more.
  void release();

  // The view; null once released.
  WebKitWebView* webkit() const { return view_; }
  GtkWidget* widget() const { return GTK_WIDGET(view_); }

  void load_page();
  // Loads the page again in the same view (a new web process starts for it).
  void reload_page();
  // The count of committed page loads; replies carry the one they were asked under.
  std::uint64_t generation() const { return generation_; }
  // Whether the current page is one of the embedded pages.
  bool shows_embedded_page() const;
  bool loaded() const { return loaded_; }
  // Whether the view's web process has ended since its page was last loaded.
  bool process_gone() const { return process_gone_; }
  // Hands a bridge message to the page of `generation` (0: whatever page is current) once it has
  // loaded; dropped when another page has been committed since.
  void deliver(std::string message, std::uint64_t generation = 0);

 private:
  void make(WebKitWebContext* context, WebKitWebView* related);
  void on_load_changed(WebKitLoadEvent event);
  void on_page_ready();

  static void on_load(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_loaded(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  GtkHost& host_;
  WebWindow& window_;
  const WindowConfig& config_;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::uint64_t generation_ = 0;
  bool loaded_ = false;
  bool process_gone_ = false;
  // What waits for the page to load.
  std::vector<std::string> waiting_;
};

}  // namespace zarivo::host
