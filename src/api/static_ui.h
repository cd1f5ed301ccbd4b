#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "api/ui_tree.h"

namespace lorvane::api {

// Content type by file extension ("application/octet-stream" for unknown ones).
std::string ContentTypeFor(std::string_view name);

// GET / and /* of the dashboard. Serves the named file of `tree` (with its content type, ETag,
// conditional and single-range requests); names that are not files fall back to index.html with
// status 200, so client-side routes load the application. A path with a ".." element is refused
// with 400 "invalid URL path"; a path ending in "/index.html" is redirected to "./".
HttpResponse ServeStatic(const FileTree& tree, const HttpRequest& request);

}  // namespace lorvane::api
