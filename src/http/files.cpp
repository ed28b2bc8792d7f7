#include "http/files.hpp"

namespace quippa::http {

// Placeholders until the file responders land.
Reply serveTree(const Request&, std::string_view, std::string_view) { return notFound(); }
Reply serveFile(const Request&, const std::string&) { return notFound(); }

}  // namespace quippa::http
