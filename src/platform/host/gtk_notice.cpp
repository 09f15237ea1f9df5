#include "platform/host/gtk_notice.h"

#include <gtk/gtk.h>

namespace zarivo::host {

void show_warning_window(const std::string& title, const std::string& text) {
  GtkWidget* window = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  // Not run as a dialog that waits for its answer: whatever the answer, the window goes.
  g_signal_connect(window, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer) {
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }),
                   nullptr);
  gtk_widget_show(window);
}

}  // namespace zarivo::host
