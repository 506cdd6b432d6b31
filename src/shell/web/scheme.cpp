/*
 * Answers WebKit's requests on the app's local URI scheme from an asset table held by the caller.
 * register_local_scheme passes WebKit a pointer to the table as user data, without a destroy
 * callback, and marks the scheme secure and CORS-enabled. WebKit then calls on_request for each
 * request. It refuses any origin but the local one, asks serve_asset for the body, content type
 * and optional CSP, and finishes with either a 200 response carrying those headers or a not-found
 * error.
 */
#include "shell/web/scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "context/app_config.h"
#include "context/permissions.h"
#include "core/log.h"

namespace brisko {
namespace {

constexpr const char* kAssetsLog = "brisko_desktop_lib::assets";

// Every failure reaches WebKit as G_IO_ERROR_NOT_FOUND with the given text; the GError is freed
// here once the request has been finished with it.
void fail(WebKitURISchemeRequest* request, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& table = *static_cast<const AssetTable*>(data);
    // Every local page lives on the one host; another host is no page of ours.
    const auto origin = parse_origin(webkit_uri_scheme_request_get_uri(request));
    // Both sides go through parse_origin, so the request URI is compared in the same parsed form
    // as kLocalOrigin.
    if (origin != parse_origin(kLocalOrigin)) {
        fail(request, "no such page");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path from WebKit is passed on as the empty string rather than dereferenced.
    auto served = serve_asset(table, path ? path : "", kAppConfig.csp);
    if (!served) {
        log::warn(kAssetsLog, "couldn't serve a page file", {{"error", served.error()}});
        fail(request, served.error());
        return;
    }
    const gsize size = served->body.size();
    // g_bytes_new copies the body, and the stream keeps its own reference, so dropping ours next
    // leaves the stream the only owner.
    GBytes* bytes = g_bytes_new(served->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    // A CSP header is added only when serve_asset returned one.
    if (served->csp)
        soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, const AssetTable& table) {
    const std::string scheme(kLocalScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
                                           const_cast<AssetTable*>(&table), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace brisko
