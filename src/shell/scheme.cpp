/*
 * Answers WebKit's requests for the application scheme from the embedded assets. Registration
 * allocates a small record that WebKit passes to each request and frees through the destroy
 * callback. A request has its address parsed, its host compared and its path looked up; the bytes
 * found are wrapped in a stream and sent with their headers, while a failure at one of those steps
 * ends in the same not-found error.
 */
#include "shell/scheme.h"

#include <libsoup/soup.h>

#include <memory>

#include "shell/app_internal.h"
#include "shell/gobject_ptr.h"

namespace kel::shell {

namespace {

// The context is borrowed but the host is copied, so the caller's host string may go away after
// registration.
struct SchemeData {
  const AppContext* context;
  std::string host;
};

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  // Finishing the request does not take over the error, so the smart pointer frees it on return.
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& data = *static_cast<const SchemeData*>(user_data);
  // The path stays percent-encoded here: the asset rule decodes it.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(uri, g_uri_unref);
  // An address may parse and still have no host, and comparing a std::string with a null pointer
  // is undefined, hence the null test before the comparison.
  if (uri == nullptr || g_uri_get_host(uri) == nullptr || data.host != g_uri_get_host(uri))
    return fail(request, G_IO_ERROR_NOT_FOUND, "no such page");

  auto served = serve_asset(data.context->assets, g_uri_get_path(uri));
  if (!served) return fail(request, G_IO_ERROR_NOT_FOUND, "no such page");

  // Read before the move below, which may leave the source empty.
  const auto size = static_cast<gint64>(served->bytes.size());
  // The string moves to the heap because WebKit may read the stream after this function has
  // returned. The free function deletes it when the last reference to the bytes goes.
  auto* body = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference, so ours is dropped here.
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->is_html)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                data.context->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* web_context, const char* scheme, const std::string& host,
                         const AppContext& context) {
  auto* data = new SchemeData{&context, host};
  webkit_web_context_register_uri_scheme(web_context, scheme, serve, data,
                                         [](gpointer d) { delete static_cast<SchemeData*>(d); });
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                        scheme);
}

}  // namespace kel::shell
