#include "paste.hpp"

namespace quippa {

// Placeholder until the store lands.
Result<std::string> store(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&) {
  return {{}, Error{"cannot store the paste...sorry"}};
}

Result<Paste> retrieve(const std::string& URI) { return {{}, Error{"open " + URI + ": not built yet"}}; }

}  // namespace quippa
