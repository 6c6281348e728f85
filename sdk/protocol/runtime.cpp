/*
 * Turns hand-written records into the protocol-buffer runtime's own messages so that the runtime
 * can print them or encode them deterministically, and builds the gzipped schema descriptor. A
 * record crosses over by being marshaled to wire bytes that the registered message then parses;
 * text output falls back to the raw field set when that parse is refused, while deterministic
 * encoding reports the error. Decoder faults, kept as plain data while reading, become error
 * values here as well.
 */
#include "sdk/protocol/runtime.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include "lib/base/format.h"
#include "lib/zlib/zstream.h"
#include "sdk/protocol/rpcdata.h"
#include "sdk/protocol/rpcdata.pb.h"
#include "sdk/protocol/wire.h"

namespace sdk::protocol {

// ToError returns the first four as they stand, since these faults need no details; the faults
// that name a message, field or wire type get their text built on the spot.
const lib::base::Error ErrInvalidLength("proto: negative length found during unmarshaling");
const lib::base::Error ErrIntOverflow("proto: integer overflow");
const lib::base::Error ErrUnexpectedEndOfGroup("proto: unexpected end of group");
const lib::base::Error ErrUnexpectedEOF("unexpected EOF");
const lib::base::Error ErrShortBuffer("short buffer");
const lib::base::Error ErrSizeMismatch("proto: encoded length differs from the measured size");

namespace wire {

// Fault::kNone maps to an empty error, which counts as success. The details are read only for the
// faults whose reader calls fill them in, so a new fault needs both its case here and its fields
// set before failing.
lib::base::Error ToError(const Failure& failure) {
  switch (failure.fault) {
    case Fault::kNone:
      return {};
    case Fault::kIntOverflow:
      return ErrIntOverflow;
    case Fault::kUnexpectedEOF:
      return ErrUnexpectedEOF;
    case Fault::kInvalidLength:
      return ErrInvalidLength;
    case Fault::kUnexpectedEndOfGroup:
      return ErrUnexpectedEndOfGroup;
    case Fault::kEndGroupForNonGroup:
      return lib::base::Error(
          lib::base::Sprintf("proto: %s: wiretype end group for non-group", failure.message));
    // A tag byte of 0 gives field number 0 and wire type 0, so the text ends in "illegal tag 0
    // (wire type 0)".
    case Fault::kIllegalTag:
      return lib::base::Error(lib::base::Sprintf("proto: %s: illegal tag %d (wire type %d)",
                                                 failure.message, failure.fieldNumber,
                                                 failure.wireType));
    case Fault::kWrongWireType:
      return lib::base::Error(lib::base::Sprintf("proto: wrong wireType = %d for field %s",
                                                 failure.wireType, failure.field));
    case Fault::kIllegalWireType:
      return lib::base::Error(lib::base::Sprintf("proto: illegal wireType %d", failure.wireType));
  }
  // Reached only by a value outside the cases above; without it such a fault would run off the end
  // of the function.
  return lib::base::Error("proto: unknown decoding fault");
}

}  // namespace wire

namespace runtime {

namespace {

// Left undefined in general, so converting a record that has no mapping below fails to compile.
template <class M>
struct Generated;

// The leading :: matters: inside sdk::protocol a plain protocol::Name would look up the record
// itself, not the registered message.
#define SDK_PROTOCOL_GENERATED(Name) \
  template <>                        \
  struct Generated<Name> {           \
    using Type = ::protocol::Name;   \
  };
SDK_PROTOCOL_GENERATED(FromHall)
SDK_PROTOCOL_GENERATED(ToHall)
SDK_PROTOCOL_GENERATED(ToHallReply)
SDK_PROTOCOL_GENERATED(ReplyCommon)
SDK_PROTOCOL_GENERATED(ArgSmsCaptcha)
SDK_PROTOCOL_GENERATED(ArgKafka)
SDK_PROTOCOL_GENERATED(ArgPromotionUpdateData)
SDK_PROTOCOL_GENERATED(ArgSLS)
SDK_PROTOCOL_GENERATED(ArgWhereUser)
SDK_PROTOCOL_GENERATED(ReplyWhereUser)
SDK_PROTOCOL_GENERATED(ArgCmdMsg)
SDK_PROTOCOL_GENERATED(ArgAddUserRelation)
SDK_PROTOCOL_GENERATED(ArgGetProp)
SDK_PROTOCOL_GENERATED(ReplyGetProp)
SDK_PROTOCOL_GENERATED(ArgOpData)
SDK_PROTOCOL_GENERATED(ReplyOpData)
SDK_PROTOCOL_GENERATED(DataValue)
#undef SDK_PROTOCOL_GENERATED

// The runtime's message with the same content, or why the runtime could not take all of it. Our
// encoding is valid wire data, but the runtime stops at a string field that is not valid UTF-8,
// which our own decoder accepts as it is; the rest of the message would be silently lost.
template <class M>
lib::base::Error toGenerated(const M& m, typename Generated<M>::Type& out) {
  const auto bytes = m.Marshal();
  if (!bytes.Ok()) {
    return bytes.Err();
  }
  // A failed parse can leave `out` partly filled, so callers must not use it after an error.
  if (!out.ParseFromString(*bytes)) {
    return lib::base::Error("a string field is not valid UTF-8");
  }
  return {};
}

}  // namespace

template <class M>
std::string TextOf(const M& m) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  typename Generated<M>::Type generated;
  if (toGenerated(m, generated).Ok()) {
    printer.PrintToString(generated, &out);
  } else {
    // Field numbers in place of names, but nothing left out.
    google::protobuf::UnknownFieldSet fields;
    // If marshaling is what failed, the field set stays empty and so does the returned text.
    if (const auto bytes = m.Marshal(); bytes.Ok()) {
      (void)fields.ParseFromString(*bytes);
    }
    printer.PrintUnknownFieldsToString(fields, &out);
  }
  // Single-line mode puts a space after each field, so "1: 5 " becomes "1: 5". String values are
  // printed in quotes, so no content is trimmed.
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

template <class M>
lib::base::Error AppendDeterministic(const M& m, std::string& buffer) {
  typename Generated<M>::Type generated;
  // Converting before the stream exists leaves `buffer` untouched when the record cannot be
  // converted.
  if (const auto err = toGenerated(m, generated); !err.Ok()) {
    return err.Wrap("proto: deterministic encoding failed");
  }
  // New bytes go after what `buffer` already holds. `coded` must be declared after `stream`: it is
  // destroyed first and then hands back the unused space it had reserved at the end of the string.
  google::protobuf::io::StringOutputStream stream(&buffer);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  if (!generated.SerializeToCodedStream(&coded)) {
    return lib::base::Error("proto: deterministic encoding failed");
  }
  return {};
}

std::string_view CompressedDescriptor() {
  // Built once, on the first call, and kept, so the returned view stays valid after the call. A
  // failed compression is kept too, as an empty view, and is not retried.
  static const std::string compressed = [] {
    auto gzipped = GzippedFileDescriptor(*::protocol::FromHall::descriptor()->file());
    return gzipped.Ok() ? *gzipped : std::string();
  }();
  return compressed;
}

lib::base::Result<std::string> GzippedFileDescriptor(const google::protobuf::FileDescriptor& file) {
  google::protobuf::FileDescriptorProto proto;
  file.CopyTo(&proto);
  return lib::zlib::Gzip(proto.SerializeAsString(), Z_BEST_COMPRESSION);
}

// The template bodies are visible only here, so each record needs an explicit instantiation for
// other sources to link against. A record added to this list must also be in the mapping list
// above.
#define SDK_PROTOCOL_INSTANTIATE(Name)            \
  template std::string TextOf<Name>(const Name&); \
  template lib::base::Error AppendDeterministic<Name>(const Name&, std::string&);
SDK_PROTOCOL_INSTANTIATE(FromHall)
SDK_PROTOCOL_INSTANTIATE(ToHall)
SDK_PROTOCOL_INSTANTIATE(ToHallReply)
SDK_PROTOCOL_INSTANTIATE(ReplyCommon)
SDK_PROTOCOL_INSTANTIATE(ArgSmsCaptcha)
SDK_PROTOCOL_INSTANTIATE(ArgKafka)
SDK_PROTOCOL_INSTANTIATE(ArgPromotionUpdateData)
SDK_PROTOCOL_INSTANTIATE(ArgSLS)
SDK_PROTOCOL_INSTANTIATE(ArgWhereUser)
SDK_PROTOCOL_INSTANTIATE(ReplyWhereUser)
SDK_PROTOCOL_INSTANTIATE(ArgCmdMsg)
SDK_PROTOCOL_INSTANTIATE(ArgAddUserRelation)
SDK_PROTOCOL_INSTANTIATE(ArgGetProp)
SDK_PROTOCOL_INSTANTIATE(ReplyGetProp)
SDK_PROTOCOL_INSTANTIATE(ArgOpData)
SDK_PROTOCOL_INSTANTIATE(ReplyOpData)
SDK_PROTOCOL_INSTANTIATE(DataValue)
#undef SDK_PROTOCOL_INSTANTIATE

}  // namespace runtime
}  // namespace sdk::protocol
