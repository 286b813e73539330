// The HTTP request reader on any request: it refuses or names a path, and a
// named path always lies inside the document root: the root, "/", then
// components none of which is "..".
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http_static.h"

namespace {

void check_inside(const std::string& path, const std::string& root) {
    FUZZ_CHECK(path.size() <= HTTP_PATH_MAX);
    const std::string prefix = root + "/";
    FUZZ_CHECK(path.compare(0, prefix.size(), prefix) == 0);
    std::string_view rest(path);
    rest.remove_prefix(prefix.size());
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        FUZZ_CHECK(component != "..");
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace

// Input: the first byte picks one of the roots, the rest is the request as
// read from the socket.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > HTTP_REQUEST_MAX + 1) return 0;
    static const char* const roots[] = {"./web", "/www/console", "web"};
    const std::string root = roots[data[0] % 3];
    http_server server;
    http_set_root(server, root.c_str());
    // The reader gets a NUL-terminated text, as read_request leaves it.
    std::string request(reinterpret_cast<const char*>(data + 1), size - 1);

    http_route route = http_route_request(request.c_str(), server);
    FUZZ_CHECK(route.status == 0 || route.status == 400 || route.status == 403 ||
               route.status == 405);
    if (route.status != 0) {
        FUZZ_CHECK(route.path.empty());
        return 0;
    }
    check_inside(route.path, root);
    // The content type comes from the same path and is always one of ours.
    FUZZ_CHECK(http_mime_type(route.path) != nullptr);
    return 0;
}
