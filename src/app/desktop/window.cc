/*
 * Builds the main window around a web view, keeps the page on the UI's origin and passes its
 * messages to run_page_command. create_main_window fills a WindowState, create_view connects the
 * web view's handlers to it by raw pointer, and the window then takes ownership, so the state
 * stays valid until the window is freed. The origin kept there decides both which navigations go
 * ahead and whether a message is heard. Loading starts last, once the handlers and the state are
 * in place.
 */
#include "app/desktop/window.h"

#include <memory>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/desktop/gtk_main.h"
#include "app/desktop/page_command.h"
#include "app/open_external_url.h"
#include "app/shutdown_signal.h"
#include "platform/log.h"

namespace fenndb::app::desktop {
namespace {

// The same name appears in the page script and in the detail of the signal connected in
// create_view; all three have to change together, or invoke() finds no handler or its messages go
// unanswered.
constexpr const char* kHandlerName = "fennDesktop";

// The context-menu line as the page has always had it, then the bridge.
constexpr const char* kPageScript = R"js(
window.addEventListener('contextmenu', event => event.preventDefault(), { capture: true });
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.fennDesktop;
  if (!handler) return;
  const invoke = (command, args) => handler.postMessage({ command: String(command), args: args === undefined ? {} : args });
  Object.defineProperty(window, 'fennDesktop', { value: Object.freeze({ invoke }) });
})();
)js";

struct WindowState {
  std::string origin;  // "http://127.0.0.1:9400"
  std::function<bool()> on_close;
  // Null until create_view has returned; set before the first load, so on_script_message can ask
  // it for the page's URI.
  WebKitWebView* view = nullptr;
};

bool on_origin(const WindowState& s, std::string_view uri) {
  // The added slash ends the port: an origin ending in ":9400" would otherwise also match a URI
  // with port 94001. The bare origin needs its own comparison because it has no slash.
  return uri == s.origin || uri.starts_with(s.origin + "/");
}

// Each path answers the reply object, which settles the page's promise, and returns TRUE to tell
// WebKit that the message was handled.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  const char* shown = webkit_web_view_get_uri(s->view);
  // The view has no URI before its first load, and that counts as being off the origin.
  if (!shown || !on_origin(*s, shown)) {
    webkit_script_message_reply_return_error_message(reply, "commands are only taken from the client's page");
    return TRUE;
  }
  // The messages' JavaScript context is kept for the process's life: its
  // teardown trips the undefined-behaviour checker on JavaScriptCore's own
  // objects, ending a checked build.
  static JSCContext* const kept = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  (void)kept;
  const std::string error = run_page_command(message);
  if (!error.empty()) {
    webkit_script_message_reply_return_error_message(reply, error.c_str());
    return TRUE;
  }
  // Success carries no data, so the promise resolves with undefined.
  JSCValue* nothing = jsc_value_new_undefined(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

// Valid only for navigation and new-window decisions, the two types whose object is a navigation
// policy decision; the caller checks the type first.
std::string request_uri(WebKitPolicyDecision* decision) {
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const std::string uri = request_uri(decision);
    // The opener's result is dropped: the decision is ignored either way, so no second window ever
    // opens here.
    if (is_external_link(uri)) (void)start_url_opener(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const std::string uri = request_uri(decision);
    // Besides the origin, "about:" pages and blobs created by the UI itself may load; a "file:"
    // URI, for one, matches none of the three and the current page stays.
    if (!on_origin(*s, uri) && !uri.starts_with("about:") && !uri.starts_with("blob:" + s->origin + "/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default handling, which lets an allowed navigation
  // proceed; response decisions take this way too.
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  log::get(kAppLogTarget)->debug("window loaded {}", uri ? uri : "");
}

// Returns TRUE in both cases, because FALSE would let GTK destroy the window and the WindowState
// with it. The answer of on_close only decides whether the window is hidden.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  if (s->on_close && s->on_close()) {
    gtk_widget_hide(window);
    return TRUE;
  }
  return TRUE;  // the quit sequence ends the loop; the window goes with it
}

WebKitWebView* create_view(WindowState* s) {
  // Named strings, so that the c_str() pointers stay valid through the constructor call below.
  const std::string data = webview_data_dir().string();
  const std::string cache = webview_cache_dir().string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Runs before the page's own scripts, so they can rely on window.fennDesktop from the start.
  // Frames inside the page do not get this script.
  WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening.
  g_signal_connect(content, "script-message-with-reply-received::fennDesktop", G_CALLBACK(on_script_message), s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view holds its own references to the context and the content manager, so the local ones
  // can go.
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  return view;
}

}  // namespace

Result<GtkWindow*, std::string> create_main_window(const WindowInputs& in) {
  auto state = std::make_unique<WindowState>();
  // Trailing slashes are cut because on_origin adds its own; with one left in, it would look for
  // two slashes after the port and refuse the UI's pages.
  state->origin = in.url;
  while (state->origin.ends_with('/')) state->origin.pop_back();
  state->on_close = in.on_close;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return std::string("the window could not be made");
  gtk_window_set_title(GTK_WINDOW(window), "FennDB Client");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 850);
  GdkGeometry min{};
  min.min_width = 900;
  min.min_height = 650;
  // Only the minimum size is flagged as set, so GTK ignores the other fields of the geometry.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  if (in.icon) gtk_window_set_icon(GTK_WINDOW(window), in.icon);
  WebKitWebView* view = create_view(state.get());
  state->view = view;
  // Adding the view sinks its floating reference, which makes the window its owner.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), state.get());
  // The state lives as long as the window.
  g_object_set_data_full(G_OBJECT(window), "fenndb-window-state", state.release(),
                         [](gpointer p) { delete static_cast<WindowState*>(p); });
  webkit_web_view_load_uri(view, in.url.c_str());
  // Shown even when the window starts hidden, so that showing the window later is enough to bring
  // up the page.
  gtk_widget_show(GTK_WIDGET(view));
  if (in.visible) gtk_widget_show(window);
  return GTK_WINDOW(window);
}

}  // namespace fenndb::app::desktop
