// The custom scheme: vael://localhost/<path> answered from the asset table.
#include <libsoup/soup.h>

#include "platform/log/log.hpp"
#include "platform/shell/app_impl.hpp"
#include "platform/shell/page_scripts.hpp"

namespace vael::shell {

namespace {

// WebKit copies the error, so ours is freed here. The request is finished by this call and must
// not be answered again.
void fail(WebKitURISchemeRequest* request, const std::string& text) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// Handles one request for the scheme; each path through it must finish the request exactly once,
// either through fail or with the response at the end.
void answer(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  // The path is kept percent-encoded here so that the unescaping below is the only one: "%2541"
  // becomes "%41", not "A".
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (!uri) return fail(request, "malformed request address");
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  char* decoded = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
  g_uri_unref(uri);
  if (host != "localhost") {
    g_free(decoded);
    return fail(request, "unknown host: " + host);
  }
  // Null when the path holds an invalid escape; it is then treated like an empty path and gets the
  // index page.
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  if (path.empty()) path = "/";
  if (path == "/") path = "/index.html";

  auto served = serve_asset(app->context.assets, path);
  if (!served) return fail(request, served.error().message());

  // The body moves to the heap because the stream may be read after this function has returned.
  // The bytes borrow the vector's storage and delete it with their last reference. Only the body
  // is moved out; the type and headers of served are still used below.
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "vael://localhost");
  for (const auto& [name, value] : served->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// The handler keeps a plain pointer to app, so app must outlive the web context's use of the
// scheme. The assets are set up first, before any request can arrive.
void register_scheme(AppImpl& app) {
  std::string scheme(kScheme);
  app.context.assets.setup();
  webkit_web_context_register_uri_scheme(app.web_context, scheme.c_str(), answer, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  // Secure and CORS-enabled: ES modules, the import map, the clipboard API and
  // local storage all want a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace vael::shell
