// Process-wide registry of API description documents by name. Providers register themselves
// during program initialisation; a server that wants to publish a document looks it up later.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace docs {

// Something that can produce an API description document.
class Swagger {
 public:
  virtual ~Swagger() = default;
  virtual std::string ReadDoc() const = 0;
};

// Keeps `provider` under `name` for the rest of the process. Two providers under one name is a
// programming error in how the program was put together, so it aborts the process with a
// message on standard error instead of returning an error nobody at initialisation could handle.
void Register(std::string_view name, std::unique_ptr<const Swagger> provider);

// The provider registered under `name`, or nullptr. Safe to call from any thread.
const Swagger* Lookup(std::string_view name);

}  // namespace docs
