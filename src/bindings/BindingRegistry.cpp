#include "bindings/BindingRegistry.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

namespace varnik::bindings {
namespace {

struct Entry {
  Stage stage;
  int rank;
  const char* name;
  Binder binder;
};

// Built on first use, so that registrations from any file's static
// initialisation find it constructed.
std::vector<Entry>& entries() {
  static std::vector<Entry> registered;
  return registered;
}

}  // namespace

bool register_binder(Stage stage, int rank, const char* name, Binder binder) {
  entries().push_back({stage, rank, name, binder});
  return true;
}

void run_binders(py::module_& m) {
  std::vector<Entry> ordered = entries();
  std::sort(ordered.begin(), ordered.end(), [](const Entry& a, const Entry& b) {
    if (a.stage != b.stage) return a.stage < b.stage;
    if (a.rank != b.rank) return a.rank < b.rank;
    return std::strcmp(a.name, b.name) < 0;
  });
  for (const Entry& entry : ordered) entry.binder(m);
}

}  // namespace varnik::bindings
