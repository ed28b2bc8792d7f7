// The words of the view wing, one list each: the views of a paste and the statuses they answer
// with. Each list makes its enum, its count and the labels the metrics show, so none can be added
// without its label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace quippa {

// The views of a paste, named as their URLs ("/{id}", "/{id}/raw", "/{id}/text", "/{id}/json") and
// the metrics name them: the page in the site's template, the bare page, the text as stored, the
// stored fields as JSON.
#define QUIPPA_VIEWS(X) \
  X(page)               \
  X(raw)                \
  X(text)               \
  X(json)

enum class View : uint8_t {
#define QUIPPA_VIEW_ENUMERATOR(name) name,
  QUIPPA_VIEWS(QUIPPA_VIEW_ENUMERATOR)
#undef QUIPPA_VIEW_ENUMERATOR
};

inline constexpr std::string_view kViewNames[] = {
#define QUIPPA_VIEW_NAME(name) #name,
    QUIPPA_VIEWS(QUIPPA_VIEW_NAME)
#undef QUIPPA_VIEW_NAME
};
inline constexpr size_t kViews = std::size(kViewNames);

constexpr size_t indexOf(View v) { return static_cast<size_t>(v); }
constexpr std::string_view nameOf(View v) { return kViewNames[indexOf(v)]; }

// The statuses a view answers with, in ascending order of their codes: the page or text; no such
// paste can exist; the paste exists but cannot be read, or its page cannot be made.
#define QUIPPA_VIEW_STATUSES(X) \
  X(ok, 200)                    \
  X(notModified, 304)           \
  X(notFound, 404)              \
  X(internalError, 500)

enum class ViewStatus : uint8_t {
#define QUIPPA_VIEW_STATUS_ENUMERATOR(name, code) name,
  QUIPPA_VIEW_STATUSES(QUIPPA_VIEW_STATUS_ENUMERATOR)
#undef QUIPPA_VIEW_STATUS_ENUMERATOR
};

inline constexpr unsigned kViewStatusCodes[] = {
#define QUIPPA_VIEW_STATUS_CODE(name, code) code,
    QUIPPA_VIEW_STATUSES(QUIPPA_VIEW_STATUS_CODE)
#undef QUIPPA_VIEW_STATUS_CODE
};
inline constexpr size_t kViewStatuses = std::size(kViewStatusCodes);

constexpr size_t indexOf(ViewStatus s) { return static_cast<size_t>(s); }
// The HTTP status, which is also its label in the metrics.
constexpr unsigned codeOf(ViewStatus s) { return kViewStatusCodes[indexOf(s)]; }

}  // namespace quippa
