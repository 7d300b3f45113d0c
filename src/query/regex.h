// The one way an =~ pattern becomes a matcher, shared by the parser (which
// checks a written pattern) and the plan (which compiles the pattern it
// runs, parameters included).
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace vyr::query {

// UTF-8, case-sensitive unless the pattern says otherwise; callers search
// unanchored. Error: "invalid regex in =~ : {RE2's reason}". Thread-safe.
Result<std::shared_ptr<const re2::RE2>> compile_regex(const std::string& pattern);

}  // namespace vyr::query
