// The two URI schemes of the GTK backend: "zarivo" serves the embedded pages (decompressed on
// request), "asset" serves local files inside the asset scope. Both are secure contexts and
// CORS-enabled, so the pages may fetch assets across the two origins.

#include "platform/host/gtk_schemes.h"

#include <libsoup/soup.h>

#include "platform/host/gtk_host.h"
#include "platform/host/page_source.h"

namespace zarivo::host {

namespace {

// Every asset URI must begin with this prefix; what follows it is the file's path, still encoded.
constexpr std::string_view kAssetOrigin = "asset://localhost/";

void respond(WebKitURISchemeRequest* request, int status, std::string body,
             std::string_view content_type) {
  // The body is moved onto the heap so the GBytes can own it without a copy; the free function
  // deletes it when the last reference to the bytes is dropped, which may be after this call
  // returns.
  auto* text = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The headers are set explicitly. The wildcard origin lets a page on one scheme fetch from the
  // other, and no-store means every request is served afresh.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it needs, so this call's own references are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto& host = *static_cast<GtkHost*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request that has no path is looked up as "/".
  const EmbeddedFile* file = find_page(host.context().pages, path ? path : "/");
  if (!file) return respond(request, 404, {}, "text/plain");
  auto plain = decompress_page(*file);
  // A page that fails to decompress is answered with 500, and the decompression error text is sent
  // as the body.
  if (!plain) return respond(request, 500, plain.error(), "text/plain; charset=utf-8");
  respond(request, 200, std::move(*plain), content_type_for(file->path));
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& host = *static_cast<GtkHost*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(kAssetOrigin)) return respond(request, 403, {}, "text/plain");
  uri.remove_prefix(kAssetOrigin.size());
  uri = uri.substr(0, uri.find_first_of("?#"));
  const auto path = decode_asset_path(uri);
  // A path that cannot be decoded is refused with 403, not reported as missing.
  if (!path) return respond(request, 403, {}, "text/plain");
  const AssetLookup found = look_up_asset(host.asset_scope(), *path);
  AssetBytes read = read_asset(found);
  if (read.decision == AssetDecision::refuse) return respond(request, 403, {}, "text/plain");
  if (read.decision == AssetDecision::missing) return respond(request, 404, {}, "text/plain");
  // The content type is chosen from the file name alone.
  respond(request, 200, std::move(read.bytes), content_type_for(found.file.filename().string()));
}

}  // namespace

void register_schemes(WebKitWebContext* context, GtkHost& host) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"zarivo", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  // The host is passed as user data with no destroy notify, so it must outlive every request these
  // handlers serve.
  webkit_web_context_register_uri_scheme(context, "zarivo", serve_page, &host, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", serve_asset, &host, nullptr);
}

}  // namespace zarivo::host
