#include "docs/registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "lib/base/no_destructor.h"

namespace docs {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<const Swagger>, std::less<>> providers;  // guarded by mu
};

// Created on first use because registrations run from static initialisers of other files, and
// never destroyed so that a lookup from another static destructor still finds a live registry.
Registry& registry() {
  static lib::base::NoDestructor<Registry> r;
  return *r;
}

}  // namespace

void Register(std::string_view name, std::unique_ptr<const Swagger> provider) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (provider == nullptr) {
    std::fprintf(stderr, "docs: Register of a null provider for \"%.*s\"\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  const auto [it, inserted] = r.providers.try_emplace(std::string(name), std::move(provider));
  if (!inserted) {
    std::fprintf(stderr, "docs: Register called twice for \"%.*s\"\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

const Swagger* Lookup(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.providers.find(name);
  return it == r.providers.end() ? nullptr : it->second.get();
}

}  // namespace docs
