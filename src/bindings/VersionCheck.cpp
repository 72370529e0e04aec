/*
 * Compares version strings by prefix, then looks at one further character to tell "3.14.2" from
 * "3.140".
 */
#include "bindings/VersionCheck.h"

namespace varnik::bindings {

bool interpreter_version_matches(const std::string& compiled, const std::string& runtime) {
  // A runtime string shorter than compiled also fails here, since compare stops at its end and
  // reports a difference.
  if (runtime.compare(0, compiled.size(), compiled) != 0) return false;
  if (runtime.size() == compiled.size()) return true;
  const char next = runtime[compiled.size()];
  return next < '0' || next > '9';
}

}  // namespace varnik::bindings
