// The messages the prop SDK exchanges with the platform's services (schema rpcdata.proto, package
// protocol), as plain records with their own wire encoders and decoders. The protocol-buffer
// runtime holds their registration and serves the text form and deterministic encoding.
//
// Encoding writes the present fields in ascending field-number order, then the unrecognised bytes
// unchanged; map entries follow the map's iteration order. Unmarshal decodes into the message
// without clearing it (call Reset first for a fresh one) and stops at the first fault, keeping
// what it decoded before. Records have no locks: encode from many threads, decode from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/base/result.h"

namespace sdk::protocol {

// Decoding faults that are the same whatever the message; decoders return these values.
extern const lib::base::Error ErrInvalidLength;         // "proto: negative length found ..."
extern const lib::base::Error ErrIntOverflow;           // "proto: integer overflow"
extern const lib::base::Error ErrUnexpectedEndOfGroup;  // "proto: unexpected end of group"
extern const lib::base::Error ErrUnexpectedEOF;         // "unexpected EOF"
// MarshalTo or MarshalToSizedBuffer given less room than Size().
extern const lib::base::Error ErrShortBuffer;
// An encoder wrote other than the Size() bytes measured for it: a fault of this package, reported
// instead of a corrupt encoding (no byte lands outside the measured room).
extern const lib::base::Error ErrSizeMismatch;

// The operations every message offers:
//   Reset                 clears every field and the unrecognised bytes (storage is kept)
//   String                the compact one-line text form of the runtime
//   Descriptor            gzip of the serialized descriptor of rpcdata.proto, and {index}
//   Size                  exact encoded length
//   Marshal               a new buffer of exactly Size() bytes
//   MarshalTo             into the first Size() bytes of `buffer`; returns the count
//   MarshalToSizedBuffer  into the last Size() bytes of `buffer`, back to front; the count
//   Unmarshal             decodes into the message (see above)
//   AppendMarshal         appends the encoding to `buffer`; deterministic output (map entries
//                         sorted by key) comes from the runtime's generic encoder, which fails
//                         on a string field that is not valid UTF-8
//   Merge                 merges `other` in: scalars and texts it sets win, lists append, map
//                         entries replace, unrecognised bytes append; fails when other's
//                         unrecognised bytes are not wire data, after merging what came before
//   DiscardUnknown        drops the unrecognised bytes, nested messages included
#define SDK_PROTOCOL_MESSAGE(Name)                                                   \
  void Reset();                                                                      \
  std::string String() const;                                                        \
  void ProtoMessage() const {}                                                       \
  static std::pair<std::string_view, std::vector<int>> Descriptor();                 \
  std::size_t Size() const;                                                          \
  lib::base::Result<std::string> Marshal() const;                                    \
  lib::base::Result<std::size_t> MarshalTo(std::span<char> buffer) const;            \
  lib::base::Result<std::size_t> MarshalToSizedBuffer(std::span<char> buffer) const; \
  lib::base::Error Unmarshal(std::string_view data);                                 \
  lib::base::Error AppendMarshal(std::string& buffer, bool deterministic) const;     \
  lib::base::Error Merge(const Name& other);                                         \
  void DiscardUnknown();                                                             \
  friend bool operator==(const Name&, const Name&) = default

struct DataValue {
  std::int64_t Value = 0;
  std::int64_t Before = 0;
  std::int64_t After = 0;
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(DataValue);

  std::int64_t GetValue() const { return Value; }
  std::int64_t GetBefore() const { return Before; }
  std::int64_t GetAfter() const { return After; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"Value", &DataValue::Value,
                         R"(protobuf:"varint,1,opt,name=Value,proto3" json:"Value")"},
        lib::base::Field{"Before", &DataValue::Before,
                         R"(protobuf:"varint,2,opt,name=Before,proto3" json:"Before")"},
        lib::base::Field{"After", &DataValue::After,
                         R"(protobuf:"varint,3,opt,name=After,proto3" json:"After")"},
    };
  }
};

struct FromHall {
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;
  std::uint32_t Version = 0;
  std::string Session{};
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint32_t Region = 0;
  std::uint32_t OpType = 0;
  std::string GUID{};
  std::string IP{};
  std::unordered_map<std::int32_t, std::int32_t> HallOperatedProps{};
  std::string FromClientData{};
  std::string FromHallData{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(FromHall);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetHallID() const { return HallID; }
  std::uint32_t GetVersion() const { return Version; }
  const std::string& GetSession() const { return Session; }
  std::uint32_t GetAppID() const { return AppID; }
  std::uint32_t GetChannelID() const { return ChannelID; }
  std::uint32_t GetRegion() const { return Region; }
  std::uint32_t GetOpType() const { return OpType; }
  const std::string& GetGUID() const { return GUID; }
  const std::string& GetIP() const { return IP; }
  const std::unordered_map<std::int32_t, std::int32_t>& GetHallOperatedProps() const {
    return HallOperatedProps;
  }
  const std::string& GetFromClientData() const { return FromClientData; }
  const std::string& GetFromHallData() const { return FromHallData; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"UserID", &FromHall::UserID,
                         R"(protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID")"},
        lib::base::Field{"HallID", &FromHall::HallID,
                         R"(protobuf:"varint,2,opt,name=HallID,proto3" json:"HallID")"},
        lib::base::Field{"Version", &FromHall::Version,
                         R"(protobuf:"varint,3,opt,name=Version,proto3" json:"Version")"},
        lib::base::Field{"Session", &FromHall::Session,
                         R"(protobuf:"bytes,4,opt,name=Session,proto3" json:"Session")"},
        lib::base::Field{"AppID", &FromHall::AppID,
                         R"(protobuf:"varint,5,opt,name=AppID,proto3" json:"AppID")"},
        lib::base::Field{"ChannelID", &FromHall::ChannelID,
                         R"(protobuf:"varint,6,opt,name=ChannelID,proto3" json:"ChannelID")"},
        lib::base::Field{"Region", &FromHall::Region,
                         R"(protobuf:"varint,7,opt,name=Region,proto3" json:"Region")"},
        lib::base::Field{"OpType", &FromHall::OpType,
                         R"(protobuf:"varint,8,opt,name=OpType,proto3" json:"OpType")"},
        lib::base::Field{"GUID", &FromHall::GUID,
                         R"(protobuf:"bytes,9,opt,name=GUID,proto3" json:"GUID")"},
        lib::base::Field{"IP", &FromHall::IP,
                         R"(protobuf:"bytes,10,opt,name=IP,proto3" json:"IP")"},
        lib::base::Field{
            "HallOperatedProps", &FromHall::HallOperatedProps,
            R"(protobuf:"bytes,11,rep,name=HallOperatedProps,proto3" json:"HallOperatedProps")"},
        lib::base::Field{
            "FromClientData", &FromHall::FromClientData,
            R"(protobuf:"bytes,12,opt,name=FromClientData,proto3" json:"FromClientData")"},
        lib::base::Field{"FromHallData", &FromHall::FromHallData,
                         R"(protobuf:"bytes,13,opt,name=FromHallData,proto3" json:"FromHallData")"},
    };
  }
};

struct ToHall {
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;
  std::uint32_t Version = 0;
  std::string GUID{};
  std::uint32_t OpType = 0;
  std::uint32_t OfflineOperate = 0;
  std::int32_t Result = 0;
  std::unordered_map<std::int32_t, std::int32_t> HallOperatedProps{};
  std::unordered_map<std::int32_t, std::int32_t> PropsToOperate{};
  std::string ToClientData{};
  std::string ToHallData{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ToHall);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetHallID() const { return HallID; }
  std::uint32_t GetVersion() const { return Version; }
  const std::string& GetGUID() const { return GUID; }
  std::uint32_t GetOpType() const { return OpType; }
  std::uint32_t GetOfflineOperate() const { return OfflineOperate; }
  std::int32_t GetResult() const { return Result; }
  const std::unordered_map<std::int32_t, std::int32_t>& GetHallOperatedProps() const {
    return HallOperatedProps;
  }
  const std::unordered_map<std::int32_t, std::int32_t>& GetPropsToOperate() const {
    return PropsToOperate;
  }
  const std::string& GetToClientData() const { return ToClientData; }
  const std::string& GetToHallData() const { return ToHallData; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"UserID", &ToHall::UserID,
                         R"(protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID")"},
        lib::base::Field{"HallID", &ToHall::HallID,
                         R"(protobuf:"varint,2,opt,name=HallID,proto3" json:"HallID")"},
        lib::base::Field{"Version", &ToHall::Version,
                         R"(protobuf:"varint,3,opt,name=Version,proto3" json:"Version")"},
        lib::base::Field{"GUID", &ToHall::GUID,
                         R"(protobuf:"bytes,4,opt,name=GUID,proto3" json:"GUID")"},
        lib::base::Field{"OpType", &ToHall::OpType,
                         R"(protobuf:"varint,5,opt,name=OpType,proto3" json:"OpType")"},
        lib::base::Field{
            "OfflineOperate", &ToHall::OfflineOperate,
            R"(protobuf:"varint,6,opt,name=OfflineOperate,proto3" json:"OfflineOperate")"},
        lib::base::Field{"Result", &ToHall::Result,
                         R"(protobuf:"varint,7,opt,name=Result,proto3" json:"Result")"},
        lib::base::Field{
            "HallOperatedProps", &ToHall::HallOperatedProps,
            R"(protobuf:"bytes,8,rep,name=HallOperatedProps,proto3" json:"HallOperatedProps")"},
        lib::base::Field{
            "PropsToOperate", &ToHall::PropsToOperate,
            R"(protobuf:"bytes,9,rep,name=PropsToOperate,proto3" json:"PropsToOperate")"},
        lib::base::Field{"ToClientData", &ToHall::ToClientData,
                         R"(protobuf:"bytes,10,opt,name=ToClientData,proto3" json:"ToClientData")"},
        lib::base::Field{"ToHallData", &ToHall::ToHallData,
                         R"(protobuf:"bytes,11,opt,name=ToHallData,proto3" json:"ToHallData")"},
    };
  }
};

struct ToHallReply {
  std::int32_t Status = 0;
  std::string Msg{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ToHallReply);

  std::int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"Status", &ToHallReply::Status,
                         R"(protobuf:"varint,1,opt,name=Status,proto3" json:"Status")"},
        lib::base::Field{"Msg", &ToHallReply::Msg,
                         R"(protobuf:"bytes,2,opt,name=Msg,proto3" json:"Msg")"},
    };
  }
};

struct ReplyCommon {
  std::int32_t Status = 0;
  std::string Msg{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ReplyCommon);

  std::int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"Status", &ReplyCommon::Status,
                         R"(protobuf:"varint,1,opt,name=Status,proto3" json:"Status")"},
        lib::base::Field{"Msg", &ReplyCommon::Msg,
                         R"(protobuf:"bytes,2,opt,name=Msg,proto3" json:"Msg")"},
    };
  }
};

struct ArgSmsCaptcha {
  std::string Phone{};
  std::string Code{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgSmsCaptcha);

  const std::string& GetPhone() const { return Phone; }
  const std::string& GetCode() const { return Code; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"Phone", &ArgSmsCaptcha::Phone,
                         R"(protobuf:"bytes,1,opt,name=Phone,proto3" json:"Phone")"},
        lib::base::Field{"Code", &ArgSmsCaptcha::Code,
                         R"(protobuf:"bytes,2,opt,name=Code,proto3" json:"Code")"},
    };
  }
};

struct ArgKafka {
  std::string Topic{};
  std::string Value{};
  std::uint32_t Timestamp = 0;
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgKafka);

  const std::string& GetTopic() const { return Topic; }
  const std::string& GetValue() const { return Value; }
  std::uint32_t GetTimestamp() const { return Timestamp; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"Topic", &ArgKafka::Topic,
                         R"(protobuf:"bytes,1,opt,name=Topic,proto3" json:"Topic")"},
        lib::base::Field{"Value", &ArgKafka::Value,
                         R"(protobuf:"bytes,2,opt,name=Value,proto3" json:"Value")"},
        lib::base::Field{"Timestamp", &ArgKafka::Timestamp,
                         R"(protobuf:"varint,3,opt,name=Timestamp,proto3" json:"Timestamp")"},
    };
  }
};

struct ArgPromotionUpdateData {
  std::uint32_t UserID = 0;
  std::unordered_map<std::string, std::string> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgPromotionUpdateData);

  std::uint32_t GetUserID() const { return UserID; }
  const std::unordered_map<std::string, std::string>& GetData() const { return Data; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"UserID", &ArgPromotionUpdateData::UserID,
                         R"(protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID")"},
        lib::base::Field{"Data", &ArgPromotionUpdateData::Data,
                         R"(protobuf:"bytes,2,rep,name=Data,proto3" json:"Data")"},
    };
  }
};

struct ArgSLS {
  std::string Table{};
  std::unordered_map<std::string, std::string> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgSLS);

  const std::string& GetTable() const { return Table; }
  const std::unordered_map<std::string, std::string>& GetData() const { return Data; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"Table", &ArgSLS::Table,
                         R"(protobuf:"bytes,1,opt,name=table,proto3" json:"table")"},
        lib::base::Field{"Data", &ArgSLS::Data,
                         R"(protobuf:"bytes,2,rep,name=Data,proto3" json:"Data")"},
    };
  }
};

struct ArgWhereUser {
  std::uint32_t UserID = 0;
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgWhereUser);

  std::uint32_t GetUserID() const { return UserID; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"UserID", &ArgWhereUser::UserID,
                         R"(protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID")"},
    };
  }
};

struct ReplyWhereUser {
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;
  std::string Session{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ReplyWhereUser);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetHallID() const { return HallID; }
  const std::string& GetSession() const { return Session; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"UserID", &ReplyWhereUser::UserID,
                         R"(protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID")"},
        lib::base::Field{"HallID", &ReplyWhereUser::HallID,
                         R"(protobuf:"varint,2,opt,name=HallID,proto3" json:"HallID")"},
        lib::base::Field{"Session", &ReplyWhereUser::Session,
                         R"(protobuf:"bytes,4,opt,name=Session,proto3" json:"Session")"},
    };
  }
};

struct ArgCmdMsg {
  std::uint32_t UserID = 0;
  std::string Cmd{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgCmdMsg);

  std::uint32_t GetUserID() const { return UserID; }
  const std::string& GetCmd() const { return Cmd; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"UserID", &ArgCmdMsg::UserID,
                         R"(protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID")"},
        lib::base::Field{"Cmd", &ArgCmdMsg::Cmd,
                         R"(protobuf:"bytes,2,opt,name=Cmd,proto3" json:"Cmd")"},
    };
  }
};

struct ArgAddUserRelation {
  std::uint32_t UserID = 0;
  std::uint32_t FriendID = 0;
  std::string Event{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgAddUserRelation);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetFriendID() const { return FriendID; }
  const std::string& GetEvent() const { return Event; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"UserID", &ArgAddUserRelation::UserID,
                         R"(protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID")"},
        lib::base::Field{"FriendID", &ArgAddUserRelation::FriendID,
                         R"(protobuf:"varint,2,opt,name=FriendID,proto3" json:"FriendID")"},
        lib::base::Field{"Event", &ArgAddUserRelation::Event,
                         R"(protobuf:"bytes,3,opt,name=Event,proto3" json:"Event")"},
    };
  }
};

struct ArgGetProp {
  std::uint32_t UserID = 0;
  std::vector<std::int32_t> DataIDs{};
  std::unordered_map<std::int32_t, std::int64_t> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgGetProp);

  std::uint32_t GetUserID() const { return UserID; }
  const std::vector<std::int32_t>& GetDataIDs() const { return DataIDs; }
  const std::unordered_map<std::int32_t, std::int64_t>& GetData() const { return Data; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"UserID", &ArgGetProp::UserID,
                         R"(protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID")"},
        lib::base::Field{"DataIDs", &ArgGetProp::DataIDs,
                         R"(protobuf:"varint,2,rep,name=DataIDs,packed,proto3" json:"DataIDs")"},
        lib::base::Field{"Data", &ArgGetProp::Data,
                         R"(protobuf:"bytes,3,rep,name=Data,proto3" json:"Data")"},
    };
  }
};

struct ReplyGetProp {
  std::unordered_map<std::int32_t, std::int64_t> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ReplyGetProp);

  const std::unordered_map<std::int32_t, std::int64_t>& GetData() const { return Data; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"Data", &ReplyGetProp::Data,
                         R"(protobuf:"bytes,1,rep,name=Data,proto3" json:"Data")"},
    };
  }
};

struct ArgOpData {
  std::uint32_t UserID = 0;
  std::uint32_t Options = 0;
  std::string OpType{};
  std::vector<std::string> Ext{};
  std::unordered_map<std::int32_t, std::int64_t> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgOpData);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetOptions() const { return Options; }
  const std::string& GetOpType() const { return OpType; }
  const std::vector<std::string>& GetExt() const { return Ext; }
  const std::unordered_map<std::int32_t, std::int64_t>& GetData() const { return Data; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"UserID", &ArgOpData::UserID,
                         R"(protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID")"},
        lib::base::Field{"Options", &ArgOpData::Options,
                         R"(protobuf:"varint,2,opt,name=Options,proto3" json:"Options")"},
        lib::base::Field{"OpType", &ArgOpData::OpType,
                         R"(protobuf:"bytes,3,opt,name=OpType,proto3" json:"OpType")"},
        lib::base::Field{"Ext", &ArgOpData::Ext,
                         R"(protobuf:"bytes,4,rep,name=Ext,proto3" json:"Ext")"},
        lib::base::Field{"Data", &ArgOpData::Data,
                         R"(protobuf:"bytes,5,rep,name=Data,proto3" json:"Data")"},
    };
  }
};

struct ReplyOpData {
  std::unordered_map<std::int32_t, std::optional<DataValue>> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ReplyOpData);

  const std::unordered_map<std::int32_t, std::optional<DataValue>>& GetData() const { return Data; }

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"Data", &ReplyOpData::Data,
                         R"(protobuf:"bytes,1,rep,name=Data,proto3" json:"Data")"},
    };
  }
};
#undef SDK_PROTOCOL_MESSAGE

// The message `m` points to, or an empty one when it is absent: GetX() through it gives the zero
// value of an absent message.
template <class M>
const M& OrEmpty(const M* m) {
  static const M kEmpty{};
  return m != nullptr ? *m : kEmpty;
}
template <class M>
const M& OrEmpty(const std::optional<M>& m) {
  return OrEmpty(m ? &*m : nullptr);
}

}  // namespace sdk::protocol
