#include "templ.hpp"

namespace quippa {

// Placeholders until rendering lands.
std::string formatRaw(std::string_view content, std::string_view) { return std::string(content); }

Result<std::string> preparePastePage(std::string_view, std::string_view, std::string_view,
                                     std::string_view content, const std::string&, bool) {
  return {std::string(content), {}};
}

}  // namespace quippa
