#pragma once
// URLs as they may be shown in a message or a log line.

#include <string>
#include <string_view>

namespace brenvik {

// `text` with every URL in it cut down to scheme, host and path: the
// user:password@ part, the query string and the fragment are removed, as they
// may carry credentials.
std::string strip_url_credentials(std::string_view text);

// The server's root, where its own routes (/props, /api/show) live: the
// endpoint without trailing slashes and without a final "/v1".
std::string server_root(std::string_view endpoint);

}  // namespace brenvik
