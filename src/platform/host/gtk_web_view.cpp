// The web view of a window of the GTK backend: its settings, its page and the page's messages.

#include "platform/host/gtk_web_view.h"

#include "common/output.h"
#include "platform/host/compositing.h"
#include "platform/host/engine_features.h"
#include "platform/host/framework_access.h"
#include "platform/host/gtk_host.h"
#include "platform/host/page_delivery.h"

namespace zarivo::host {

namespace {

constexpr std::string_view kPageOrigin = "zarivo://localhost/";
constexpr const char* kLoadedScript =
    "window.addEventListener('load', () => "
    "window.webkit.messageHandlers.zarivoLoaded.postMessage(''), {once: true});";

// While any page is shown in the window that has the focus, the engine holds its timed garbage
// collections back for the idle time after a rendering update. Here that time never comes: with
// the main window shown and focused the pages' shared heap was not collected for many minutes,
// and every reply and event the pages had dropped stayed in memory meanwhile. Every view turns
// that scheduling off, since the engine holds back as long as one page has it; the collections
// then run on their timers, as they do while no window of ours has the focus.
constexpr std::string_view kHeldBackCollections = "OpportunisticSweepingAndGarbageCollection";

void set_feature_or_say(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  if (auto set = set_engine_feature(settings, identifier, enabled); !set) output::err(set.error());
}

}  // namespace

GtkWebView::GtkWebView(GtkHost& host, WebWindow& window, const WindowConfig& config)
    : host_(host), window_(window), config_(config) {}

GtkWebView::~GtkWebView() {
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

void GtkWebView::create(WebKitWebContext* context, WebKitWebView* related) {
  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, "script-message-received::zarivo", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, "zarivo");
  // The page's scripts have run when its load event fires (module scripts run before it; the
  // engine may report the load finished earlier): only then are replies and events delivered.
  g_signal_connect(content_, "script-message-received::zarivoLoaded", G_CALLBACK(on_loaded), this);
  webkit_user_content_manager_register_script_message_handler(content_, "zarivoLoaded");
  WebKitUserScript* loaded =
      webkit_user_script_new(kLoadedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, loaded);
  webkit_user_script_unref(loaded);
  make(context, related);
}

void GtkWebView::make(WebKitWebContext* context, WebKitWebView* related) {
  // Each view has settings of its own. A page that draws with WebGL gets accelerated
  // compositing (a GL surface per view), and so does a transparent view where the engine's
  // software painting keeps what the page removed (compositing.h). The other views paint in
  // software, which keeps memory and the cost of each frame low.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  set_feature_or_say(settings, kHeldBackCollections, false);
  const bool accelerated =
      composites_with_gl(config_.accelerated, config_.transparent,
                         host_.options().transparent_painting, running_engine());
  webkit_settings_set_hardware_acceleration_policy(
      settings, accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A related view shares the web process of the view it is related to.
  GObject* view = G_OBJECT(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, related ? "related-view" : "web-context",
                   related ? static_cast<gpointer>(related) : static_cast<gpointer>(context),
                   "settings", settings, "user-content-manager", content_, nullptr));
  g_object_unref(settings);
  view_ = WEBKIT_WEB_VIEW(view);
  if (config_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);
}

void GtkWebView::renew(WebKitWebView* related) {
  process_gone_ = false;
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(widget());
  make(nullptr, related);
}

void GtkWebView::release() {
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
  waiting_.clear();
}

void GtkWebView::load_page() {
  std::string uri(kPageOrigin);
  uri += config_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWebView::reload_page() {
  process_gone_ = false;
  // The page's address is loaded afresh: the engine's reload of a view whose first page had
  // not been shown yet (its process ended before that) starts a new process and loads nothing.
  load_page();
}

bool GtkWebView::shows_embedded_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && std::string_view(uri).starts_with(kPageOrigin);
}

// ---- Page delivery

void GtkWebView::deliver(std::string message, std::uint64_t generation) {
  if (!view_ || (generation != 0 && generation != generation_)) return;
  if (!loaded_) {
    waiting_.push_back(std::move(message));
    return;
  }
  deliver_to_page(view_, std::move(message));
}

void GtkWebView::on_load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: what was meant for the one before is dropped.
    ++generation_;
    loaded_ = false;
    waiting_.clear();
  }
}

void GtkWebView::on_page_ready() {
  if (loaded_ || !shows_embedded_page()) return;
  loaded_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& message : waiting) deliver(std::move(message));
  host_.note_page_loaded();
}

// ---- Signals

void GtkWebView::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  static_cast<GtkWebView*>(self)->on_load_changed(event);
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  auto* view = static_cast<GtkWebView*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPageOrigin))
    return FALSE;
  // Nothing replaces the embedded page: other addresses (links, dropped files) are not followed,
  // and a link meant for a new window goes to the URL opener when its scheme is admitted.
  webkit_policy_decision_ignore(decision);
  if (const auto& told = view->host_.options().on_navigation_refused)
    told(view->config_.label, uri);
  // As the pages' link hook: a left click (or none, from a script), without Alt or Meta.
  // X carries Super (the Meta of other systems) as Mod4.
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool plain_click = click_opens_link(
      {.button = webkit_navigation_action_get_mouse_button(action),
       .alt = (modifiers & GDK_MOD1_MASK) != 0,
       .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0});
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && plain_click) {
    if (auto opened = view->host_.open_url(uri); !opened) g_message("%s", opened.error().c_str());
  }
  return TRUE;
}

void GtkWebView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
  auto* view = static_cast<GtkWebView*>(self);
  view->host_.page_message(view->window_, webkit_javascript_result_get_js_value(result));
}

void GtkWebView::on_loaded(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  static_cast<GtkWebView*>(self)->on_page_ready();
}

void GtkWebView::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self) {
  // The page is gone with its process: nothing more reaches it, replies to its calls included,
  // until a page is loaded again (the host does it for every view that lost the process).
  auto* view = static_cast<GtkWebView*>(self);
  view->process_gone_ = true;
  view->loaded_ = false;
  ++view->generation_;
  view->waiting_.clear();
  view->host_.web_process_gone();
}

}  // namespace zarivo::host
