/*
 * Turns the reply of a typed command into the C++ value its caller wants, or into an error. Each
 * decoder first hands back a failed command's error, then checks the reply's shape, and only then
 * reads the value. Replies are taken by value, so the decoders can move strings out instead of
 * copying them.
 */
#include "pkg/redis/decode.h"

#include <algorithm>

#include <hiredis/hiredis.h>

namespace pkg::redis {

using lib::base::Error;
using lib::base::Result;

namespace {

// The reply's type as the hiredis reader numbers it, as error texts have always given it.
int typeNumber(Reply::Type kind) {
  switch (kind) {
    case Reply::Type::kStatus:
      return REDIS_REPLY_STATUS;
    case Reply::Type::kString:
      return REDIS_REPLY_STRING;
    case Reply::Type::kInteger:
      return REDIS_REPLY_INTEGER;
    case Reply::Type::kArray:
      return REDIS_REPLY_ARRAY;
    case Reply::Type::kError:
      return REDIS_REPLY_ERROR;
    case Reply::Type::kNil:
      // Nil shares the return after the switch, so every path yields a number.
      break;
  }
  return REDIS_REPLY_NIL;
}

// True for an empty vector, so an empty array decodes to an empty result, not an error.
bool allStrings(const std::vector<Reply>& elements) {
  return std::all_of(elements.begin(), elements.end(),
                     [](const Reply& e) { return e.Kind == Reply::Type::kString; });
}

}  // namespace

Error UnexpectedReply(std::string_view command, const Reply& reply) {
  return Error("redis: unexpected reply type " + std::to_string(typeNumber(reply.Kind)) + " to " +
               std::string(command));
}

Result<std::int64_t> IntegerOf(Result<Reply> reply, std::string_view command) {
  if (!reply.Ok()) {
    return reply.Err();
  }
  if (reply->Kind != Reply::Type::kInteger) {
    return UnexpectedReply(command, *reply);
  }
  return reply->Integer;
}

Result<bool> OneOf(Result<Reply> reply, std::string_view command) {
  auto n = IntegerOf(std::move(reply), command);
  if (!n.Ok()) {
    return n.Err();
  }
  // Any integer other than 1 gives false, not an error.
  return *n == 1;
}

Result<std::vector<std::string>> StringsOf(Result<Reply> reply, std::string_view command) {
  if (!reply.Ok()) {
    return reply.Err();
  }
  if (reply->Kind != Reply::Type::kArray || !allStrings(reply->Elements)) {
    return UnexpectedReply(command, *reply);
  }
  std::vector<std::string> out;
  out.reserve(reply->Elements.size());
  for (Reply& e : reply->Elements) {
    out.push_back(std::move(e.Str));
  }
  return out;
}

Result<std::vector<std::pair<std::string, double>>> ScoresOf(Result<Reply> reply,
                                                             std::string_view command) {
  if (!reply.Ok()) {
    return reply.Err();
  }
  std::vector<Reply>& a = reply->Elements;
  // The even count guarantees that a[i + 1] exists in the loop below.
  if (reply->Kind != Reply::Type::kArray || a.size() % 2 != 0 || !allStrings(a)) {
    return UnexpectedReply(command, *reply);
  }
  std::vector<std::pair<std::string, double>> out;
  out.reserve(a.size() / 2);
  // Elements "a", "1", "b", "2.5" give ("a", 1) at i = 0 and ("b", 2.5) at i = 2.
  for (std::size_t i = 0; i < a.size(); i += 2) {
    auto score = ParseScore(a[i + 1].Str);
    if (!score.Ok()) {
      // One unreadable score fails the whole reply; pairs already decoded are dropped.
      return score.Err();
    }
    out.emplace_back(std::move(a[i].Str), *score);
  }
  return out;
}

}  // namespace pkg::redis
