// The bridge between the hand-written records and the protocol-buffer runtime's registered
// messages of the same schema: what the records ask of the runtime goes through here.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace sdk::protocol::runtime {

// The runtime's compact text form of `m`.
template <class M>
std::string TextOf(const M& m);
// Appends the runtime's deterministic encoding of `m` (map entries sorted by key).
template <class M>
lib::base::Error AppendDeterministic(const M& m, std::string& buffer);
// gzip of the serialized descriptor of rpcdata.proto as registered.
std::string_view CompressedDescriptor();
// `file` as registered, serialized and gzipped at the best compression: the bytes a schema's
// package hands out as its compressed descriptor.
lib::base::Result<std::string> GzippedFileDescriptor(const google::protobuf::FileDescriptor& file);

}  // namespace sdk::protocol::runtime
