// The Accept field: which media types a client takes, and how much it wants each.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace quippa::http {

// A parsed Accept field. Weights are in thousandths (q=0.5 is 500). An absent field, or one with
// no well-formed element, accepts every type at 1000; elements that do not parse are skipped.
class Accept {
 public:
  // Every Accept line of `headers`, read as one comma-separated list.
  static Accept of(const Headers& headers);
  static Accept parse(std::string_view field);

  // The weight of `mediaType` ("text/html", parameters allowed): that of the most specific range
  // matching it ("text/html;level=1" over "text/html" over "text/*" over "*/*"), 0 when none
  // does. "*/*" asks for a type that only the range "*/*" names.
  unsigned quality(std::string_view mediaType) const;

  // True when `mediaType` weighs more than each of `others`.
  bool prefers(std::string_view mediaType, std::initializer_list<std::string_view> others) const;

 private:
  struct Range {
    std::string type;                                         // "text", or "*"
    std::string subtype;                                      // "html", or "*"
    std::vector<std::pair<std::string, std::string>> params;  // before q, names in lower case
    unsigned q = 1000;
  };
  void add(std::string_view element);

  std::vector<Range> ranges_;
};

}  // namespace quippa::http
