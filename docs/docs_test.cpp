/*
 * Compares the rendered Swagger document with hand-written tables of its operations, records and
 * definition order. ReadDoc's text is parsed once and shared by the structural tests, which walk
 * it with small lookup helpers that turn a missing member into null, so a gap shows up as a failed
 * comparison. Response records are not tabulated in full: the definitions test assembles them from
 * the operations table and the map of data types. The remaining tests work on text, calling
 * RenderDoc with altered info or small templates to check escaping, list output and the fallback
 * for broken templates.
 */
#include "docs/docs.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace docs {
namespace {

using Json = nlohmann::ordered_json;  // keeps the document's key order

// The type names as the document spells them, used for parameters as well as for record
// properties.
constexpr const char* kInt = "integer";
constexpr const char* kText = "string";
// An optional parameter is expected to have no "required" key at all; "required": false would fail
// the key comparison in the Paths test.
constexpr bool kReq = true;
constexpr bool kOpt = false;
// Appended by fullPath, so that "/club/init" is looked up as
// "/club/init/278/818/1.2.14.86.155/350203".
constexpr std::string_view kFixedEnding = "/278/818/1.2.14.86.155/350203";

// One expected body parameter. The Paths test compares parameters by position, so their order
// within an operation matters.
struct Param {
  const char* name;
  const char* type;
  bool required;
};

// One expected path, which must offer "post" and no other method.
struct Operation {
  const char* path;  // without the fixed ending of the paths outside /admin
  // Also the source of the expected tag: used as it is outside /admin/, and with its "admin-"
  // prefix exchanged inside it.
  const char* summary;
  // When empty, as for /club/init, the operation must have no "parameters" key, not an empty list.
  std::vector<Param> params;
  // The definition name without "#/definitions/", in the form refName returns. It also names the
  // record that the Definitions test builds for this operation.
  const char* response;
};

// Rows must stay in byte order of their full paths, because the Paths test compares the whole
// sequence. Capitals sort before small letters, which puts /admin/SendMsg ahead of
// /admin/cancelop. A new row also changes the expected count of 43 paths and, if its response is
// new, the counts and order list of the definitions.
const Operation kOperations[] = {
    {"/admin/SendMsg", "admin-发送短信", {{"phone", kInt, kReq}}, "admins.SendMsgRsp"},
    {"/admin/cancelop",
     "admin-锁卡撤卡",
     {{"clubid", kInt, kReq}, {"uuid", kText, kOpt}},
     "admins.CancelopRsp"},
    {"/admin/closureClub",
     "admin-封停亲友圈",
     {{"clubid", kInt, kReq},
      {"ban_msg", kText, kOpt},
      {"ban_promoter", kInt, kReq},
      {"ban_reason", kText, kReq}},
     "admins.ClosureClubRsp"},
    {"/admin/createClub",
     "admin-创建亲友圈",
     {{"clubname", kText, kReq}, {"userid", kInt, kReq}, {"union", kInt, kReq}},
     "admins.CreateRsp"},
    {"/admin/dissolveClub",
     "admin-解散亲友圈",
     {{"clubid", kInt, kReq}, {"union", kInt, kReq}},
     "admins.DissolveRsp"},
    {"/admin/opCard",
     "admin-亲友圈加卡/扣卡",
     {{"clubid", kInt, kReq}, {"opuser", kInt, kReq}, {"num", kInt, kReq}, {"type", kInt, kReq}},
     "admins.OpCardRsp"},
    {"/admin/opClosureGame",
     "admin-停止/解除创建游戏",
     {{"clubid", kInt, kReq},
      {"type", kInt, kReq},
      {"ban_msg", kText, kOpt},
      {"ban_promoter", kInt, kReq},
      {"ban_reason", kText, kReq}},
     "admins.OpClosureGameRsp"},
    {"/admin/propx",
     "admin-充卡冲钻",
     {{"game_user_id", kInt, kReq},
      {"number", kInt, kReq},
      {"dataid", kInt, kReq},
      {"user_id", kInt, kReq},
      {"region", kInt, kReq},
      {"user_status", kInt, kReq}},
     "admins.PropxRsp"},
    {"/admin/replaceManage",
     "admin-替换圈主",
     {{"clubid", kInt, kReq}, {"userid", kInt, kReq}},
     "admins.ReplaceManageRsp"},
    {"/admin/userInfo", "admin-用户信息", {{"userid", kInt, kReq}}, "admins.UserInfoRsp"},
    {"/club/changeGetui",
     "个推消息设置",
     {{"club_friends_id", kInt, kReq}, {"open", kInt, kReq}},
     "club.ChangeGetuiRsp"},
    {"/club/changeUserInfo",
     "用户信息变动更新",
     {{"hdavatarurl", kText, kReq},
      {"avatarurl", kText, kReq},
      {"sex", kInt, kReq},
      {"username", kText, kReq}},
     "club.ChangeUserInfoRsp"},
    {"/club/create",
     "创建亲友圈",
     {{"hdavatarurl", kText, kReq},
      {"avatarurl", kText, kReq},
      {"sex", kInt, kReq},
      {"username", kText, kReq},
      {"clubname", kText, kReq},
      {"cardnum", kInt, kReq},
      {"cate", kInt, kReq},
      {"union", kInt, kReq}},
     "club.GroupAddRsp"},
    {"/club/dissolve",
     "解散亲友圈",
     {{"id", kInt, kReq}, {"union", kInt, kReq}},
     "club.DissolveRsp"},
    {"/club/exit",
     "退出亲友圈",
     {{"id", kInt, kReq}, {"username", kInt, kReq}, {"union", kInt, kReq}},
     "club.ExitRsp"},
    {"/club/info", "获取亲友圈信息", {{"id", kInt, kReq}, {"union", kInt, kReq}}, "club.InfoRsp"},
    {"/club/init", "亲友圈初始化数据", {}, "club.InitRsp"},
    {"/club/join",
     "申请加入亲友圈",
     {{"hdavatarurl", kText, kReq},
      {"avatarurl", kText, kReq},
      {"sex", kInt, kReq},
      {"username", kText, kReq},
      {"club_friends_id", kInt, kReq},
      {"inviter_game_user_id", kInt, kOpt},
      {"type", kInt, kReq},
      {"union", kInt, kReq}},
     "club.JoinRsp"},
    {"/club/rank", "参与排行榜", {{"clubid", kInt, kReq}}, "club.RankRsp"},
    {"/club/rename",
     "修改亲友圈名称",
     {{"clubid", kInt, kReq}, {"name", kText, kReq}},
     "club.ReNameRsp"},
    {"/clubBlack/list", "获取亲友圈黑名单", {{"clubid", kInt, kReq}}, "black.ListRsp"},
    {"/clubBlack/setting",
     "设置黑名单",
     {{"type", kText, kReq}, {"op_userid", kInt, kReq}, {"clubid", kInt, kReq}},
     "black.SettingRsp"},
    {"/clubMember/apply",
     "同意加入亲友圈",
     {{"applyid", kInt, kReq}, {"clubid", kInt, kReq}},
     "member.ApplyRsp"},
    {"/clubMember/applyList",
     "获取亲友圈申请记录",
     {{"club_friends_id", kInt, kReq}},
     "member.ApplyListRsp"},
    {"/clubMember/autoSale",
     "自建房权限",
     {{"game_user_id", kInt, kReq}, {"clubid", kInt, kReq}, {"switch", kInt, kReq}},
     "member.AutoSaleRsp"},
    {"/clubMember/batchDel",
     "批量删除成员",
     {{"isexit", kInt, kReq},
      {"manage_id", kInt, kReq},
      {"game_user_ids", kText, kReq},
      {"clubid", kInt, kReq}},
     "member.BatchDelRsp"},
    {"/clubMember/del",
     "删除成员",
     {{"del_userid", kInt, kReq}, {"clubid", kInt, kReq}},
     "member.DelRsp"},
    {"/clubMember/getInviter",
     "盟主获取玩家邀请人信息",
     {{"clubid", kInt, kReq}, {"op_userid", kInt, kReq}},
     "member.InviterRsp"},
    {"/clubMember/info",
     "获取成员基本信息",
     {{"isjoin", kInt, kReq}, {"clubid", kInt, kReq}, {"game_user_id", kInt, kReq}},
     "member.InfoRsp"},
    {"/clubMember/inviterList",
     "管理员邀请成员列表",
     {{"clubid", kInt, kReq}, {"inviter_game_user_id", kInt, kReq}, {"isexit", kInt, kReq}},
     "member.InvListRsp"},
    {"/clubMember/list",
     "获取成员列表",
     {{"clubid", kInt, kReq}, {"lastid", kInt, kReq}},
     "member.ListRsp"},
    {"/clubMember/manageList", "获取管理员列表", {{"clubid", kInt, kReq}}, "member.ManageListRsp"},
    {"/clubMember/remark",
     "成员备注",
     {{"game_user_id", kInt, kReq}, {"clubid", kInt, kReq}, {"remark", kText, kReq}},
     "member.RemarkRsp"},
    {"/clubMember/setManage",
     "设置/取消管理员",
     {{"club_friends_id", kInt, kReq}, {"op_game_user_id", kInt, kReq}, {"type", kInt, kReq}},
     "member.SetManageRsp"},
    {"/clubMember/setPurview",
     "设置管理员权限",
     {{"club_friends_id", kInt, kReq},
      {"op_game_user_id", kInt, kReq},
      {"member_purview", kInt, kOpt},
      {"physical_purview", kInt, kOpt},
      {"getui_purview", kInt, kOpt},
      {"guize_purview", kInt, kOpt},
      {"manage_purview", kInt, kOpt},
      {"create_mw_group", kInt, kOpt}},
     "member.SetPurviewRsp"},
    {"/clubMember/unapply",
     "拒绝成员申请",
     {{"applyid", kInt, kReq}, {"clubid", kInt, kReq}},
     "member.UnApplyRsp"},
    {"/clubMember/userbrisk",
     "设置亲友圈活跃",
     {{"clubid", kInt, kReq}, {"union", kInt, kReq}},
     "member.OpenTimeRsp"},
    {"/clubRecord/myPlay",
     "普通成员战绩",
     {{"clubid", kInt, kReq}, {"start_time", kInt, kReq}, {"lastid", kInt, kReq}},
     "record.MyPlayRsp"},
    {"/clubRecord/playList",
     "战绩记录",
     {{"clubid", kInt, kReq},
      {"start_time", kInt, kReq},
      {"auth", kInt, kReq},
      {"lastid", kInt, kReq}},
     "record.PlayListRsp"},
    {"/getui/gameSend",
     "亲友圈游戏个推",
     {{"club_friends_id", kInt, kReq},
      {"game_user_id", kInt, kOpt},
      {"cmd", kText, kReq},
      {"type", kText, kReq},
      {"game", kText, kReq},
      {"rounds", kText, kReq},
      {"persons", kText, kOpt},
      {"rule", kText, kReq},
      {"cids", kText, kOpt}},
     "getui.GameSendRsp"},
    {"/getui/send",
     "亲友圈个推",
     {{"club_friends_id", kInt, kReq},
      {"game_user_id", kInt, kOpt},
      {"cmd", kText, kReq},
      {"type", kText, kReq}},
     "getui.SendRsp"},
    {"/getui/shareGameList", "获取游戏个推用户列表", {{"clubid", kInt, kReq}}, "getui.GameListRsp"},
    {"/getui/shareList", "获取个推用户列表", {{"clubid", kInt, kReq}}, "getui.ListRsp"},
};

// Property types: "integer", "string", "object", "[]T" for a list, a definition name for a
// reference to it.
struct Definition {
  const char* name;
  // Pairs of property name and type, in the document's order. A vector rather than a map, so that
  // the comparison covers order too; an empty one also matches a definition without "properties".
  std::vector<std::pair<const char*, const char*>> properties;
};

// Holds 31 records, none of them a response: those are derived from kOperations and kResponseData.
// Listing a response here would be pointless, as the Definitions test overwrites its properties.
const Definition kDataRecords[] = {
    {"admins.CreateData", {{"clubid", kInt}}},
    {"admins.MsgData", {{"code", kText}}},
    {"admins.UserData",
     {{"appid", kInt},
      {"avatar", kText},
      {"chanelid", kInt},
      {"city", kInt},
      {"devicecode", kText},
      {"nickname", kText}}},
    {"black.ListData",
     {{"avatar", kText}, {"game_user_id", kInt}, {"nickname", kText}, {"sex", kInt}}},
    {"club.GroupAddData",
     {{"club_id", kInt},
      {"friend_manage_max", kInt},
      {"friend_user_max", kInt},
      {"union", kInt},
      {"union_manage_max", kInt},
      {"union_user_max", kInt}}},
    {"club.InfoData", {}},
    {"club.InitData", {{"club_ids", "[]integer"}, {"limitdata", "object"}}},
    {"club.JoinData", {{"manage_ids", "[]integer"}}},
    {"club.RankData",
     {{"month_title", kText},
      {"mounthPalyers", "[]club.RankPalyers"},
      {"weakPalyers", "[]club.RankPalyers"},
      {"weak_title", kText}}},
    {"club.RankPalyers",
     {{"avatar", kText},
      {"id", kInt},
      {"inning", kInt},
      {"nickname", kText},
      {"rank", kInt},
      {"sex", kInt}}},
    {"getui.GameListData",
     {{"cooling", kInt},
      {"list", "[]getui.ShareGameUser"},
      {"manage", kInt},
      {"total_times", kInt}}},
    {"getui.GameSendData", {{"cooling", kInt}, {"times", kInt}}},
    {"getui.ListData",
     {{"cooling", kInt}, {"list", "[]getui.ShareUsers"}, {"manage", kInt}, {"total_times", kInt}}},
    {"getui.SendData", {{"cooling", kInt}, {"times", kInt}}},
    {"getui.ShareGameUser",
     {{"avatar", kText},
      {"cooling", kInt},
      {"game_user_id", kInt},
      {"nickname", kText},
      {"sex", kInt}}},
    {"getui.ShareUsers",
     {{"avatar", kText},
      {"cooling", kInt},
      {"game_user_id", kInt},
      {"nickname", kText},
      {"sex", kInt}}},
    {"member.ApplyData", {{"apply_type", kInt}}},
    {"member.ApplyListData", {{"list", "[]models.ClubFriendJoin"}}},
    {"member.InfoData",
     {{"avatar", kText},
      {"club_id", kInt},
      {"game_user_id", kInt},
      {"nickname", kText},
      {"sex", kInt}}},
    {"member.InvListData", {{"list", "[]member.UserInv"}, {"total", kInt}}},
    {"member.InviterData", {{"inviter_game_user_id", kInt}, {"inviter_nickname", kText}}},
    {"member.ListData",
     {{"inviter_count", kInt}, {"lastid", kInt}, {"list", "[]member.UserM"}, {"user_total", kInt}}},
    {"member.ManageListData", {{"list", "[]models.UserManage"}, {"user_total", kInt}}},
    {"member.UserInv",
     {{"avatar", kText},
      {"game_user_id", kInt},
      {"inviter_nickname", kText},
      {"nickname", kText},
      {"old_inviter_game_user_id", kInt},
      {"remark", kText},
      {"sex", kInt}}},
    {"member.UserM",
     {{"avatar", kText},
      {"club_id", kInt},
      {"game_user_id", kInt},
      {"inviter_avatar", kText},
      {"inviter_game_user_id", kInt},
      {"inviter_nickname", kText},
      {"inviter_sex", kInt},
      {"is_manage", kInt},
      {"manage_purview", kInt},
      {"nickname", kText},
      {"open_time", kText},
      {"purview", kInt},
      {"remark", kText},
      {"sex", kInt}}},
    {"models.ClubFriendJoin",
     {{"apply_time", kText},
      {"avatar", kText},
      {"club_id", kInt},
      {"game_user_id", kInt},
      {"id", kInt},
      {"inviter_game_user_id", kInt},
      {"inviter_nickname", kText},
      {"join_type", kInt},
      {"manage_game_user_id", kInt},
      {"manage_id", kInt},
      {"nickname", kText},
      {"op_userid", kInt},
      {"origin_club_id", kInt},
      {"sex", kInt},
      {"status", kInt}}},
    {"models.GameFriendInfo",
     {{"in_club", kInt}, {"inviter_id", kInt}, {"re", kInt}, {"score", kInt}}},
    {"models.GameRoom",
     {{"begin_time", kText},
      {"club_friends_id", kInt},
      {"color", kInt},
      {"create_time", kText},
      {"end_time", kText},
      {"expendCount", kInt},
      {"game_id", kInt},
      {"game_name", kText},
      {"gdr", kInt},
      {"hashcode", kText},
      {"info", "[]models.GameFriendInfo"},
      {"lastid", kInt},
      {"layer", kInt},
      {"leave", kInt},
      {"own", kInt},
      {"persons", kInt},
      {"reason", kInt},
      {"recordid", kInt},
      {"room_key", kInt},
      {"roomindex", kInt},
      {"rounds", kText},
      {"tag", kInt},
      {"uuid", kText}}},
    {"models.UserManage",
     {{"avatar", kText},
      {"create_mw_group", kInt},
      {"created_at", kText},
      {"exit", kInt},
      {"game_user_id", kInt},
      {"getui_purview", kInt},
      {"guize_purview", kInt},
      {"inviter_count", kInt},
      {"manage_purview", kInt},
      {"member_purview", kInt},
      {"nickname", kText},
      {"physical_purview", kInt},
      {"remark", kText},
      {"sex", kInt}}},
    {"record.MyPlayData",
     {{"data", "[]models.GameRoom"},
      {"manage_game_user_id", kInt},
      {"re", "object"},
      {"total_expend", kInt},
      {"total_room", kInt},
      {"union", kInt}}},
    {"record.PlayListData",
     {{"data", "[]models.GameRoom"},
      {"manage_game_user_id", kInt},
      {"re", "object"},
      {"total_expend", kInt},
      {"total_room", kInt},
      {"union", kInt}}},
};

// The response records that carry "data", and what it is.
const std::map<std::string, std::string> kResponseData = {
    {"admins.CreateRsp", "admins.CreateData"},
    {"admins.SendMsgRsp", "admins.MsgData"},
    {"admins.UserInfoRsp", "admins.UserData"},
    {"black.ListRsp", "[]black.ListData"},
    {"club.GroupAddRsp", "club.GroupAddData"},
    {"club.InfoRsp", "club.InfoData"},
    {"club.InitRsp", "club.InitData"},
    {"club.JoinRsp", "club.JoinData"},
    {"club.RankRsp", "club.RankData"},
    {"getui.GameListRsp", "getui.GameListData"},
    {"getui.GameSendRsp", "getui.GameSendData"},
    {"getui.ListRsp", "getui.ListData"},
    {"getui.SendRsp", "getui.SendData"},
    {"member.ApplyRsp", "member.ApplyData"},
    {"member.ApplyListRsp", "member.ApplyListData"},
    {"member.InfoRsp", "member.InfoData"},
    {"member.InvListRsp", "member.InvListData"},
    {"member.InviterRsp", "member.InviterData"},
    {"member.ListRsp", "member.ListData"},
    {"member.ManageListRsp", "member.ManageListData"},
    {"record.MyPlayRsp", "record.MyPlayData"},
    {"record.PlayListRsp", "record.PlayListData"},
};

// Reads left to right, then down. The order is by byte, so member.InvListData comes before
// member.InviterData because a capital L sorts before a small i. Each definition needs an entry
// here as well as in the tables that describe its properties.
const char* const kDefinitionOrder[] = {
    "admins.CancelopRsp",    "admins.ClosureClubRsp",
    "admins.CreateData",     "admins.CreateRsp",
    "admins.DissolveRsp",    "admins.MsgData",
    "admins.OpCardRsp",      "admins.OpClosureGameRsp",
    "admins.PropxRsp",       "admins.ReplaceManageRsp",
    "admins.SendMsgRsp",     "admins.UserData",
    "admins.UserInfoRsp",    "black.ListData",
    "black.ListRsp",         "black.SettingRsp",
    "club.ChangeGetuiRsp",   "club.ChangeUserInfoRsp",
    "club.DissolveRsp",      "club.ExitRsp",
    "club.GroupAddData",     "club.GroupAddRsp",
    "club.InfoData",         "club.InfoRsp",
    "club.InitData",         "club.InitRsp",
    "club.JoinData",         "club.JoinRsp",
    "club.RankData",         "club.RankPalyers",
    "club.RankRsp",          "club.ReNameRsp",
    "getui.GameListData",    "getui.GameListRsp",
    "getui.GameSendData",    "getui.GameSendRsp",
    "getui.ListData",        "getui.ListRsp",
    "getui.SendData",        "getui.SendRsp",
    "getui.ShareGameUser",   "getui.ShareUsers",
    "member.ApplyData",      "member.ApplyListData",
    "member.ApplyListRsp",   "member.ApplyRsp",
    "member.AutoSaleRsp",    "member.BatchDelRsp",
    "member.DelRsp",         "member.InfoData",
    "member.InfoRsp",        "member.InvListData",
    "member.InvListRsp",     "member.InviterData",
    "member.InviterRsp",     "member.ListData",
    "member.ListRsp",        "member.ManageListData",
    "member.ManageListRsp",  "member.OpenTimeRsp",
    "member.RemarkRsp",      "member.SetManageRsp",
    "member.SetPurviewRsp",  "member.UnApplyRsp",
    "member.UserInv",        "member.UserM",
    "models.ClubFriendJoin", "models.GameFriendInfo",
    "models.GameRoom",       "models.UserManage",
    "record.MyPlayData",     "record.MyPlayRsp",
    "record.PlayListData",   "record.PlayListRsp",
};

// The member `key` of `object`, or null when there is none (const operator[] would not check).
const Json& field(const Json& object, const std::string& key) {
  // Static because the function returns a reference; a local value would be gone by the time the
  // caller looked at it.
  static const Json kNull;
  // Lets lookups be nested: if an outer member is missing, the inner call receives null and passes
  // null on, so the final comparison fails instead of the lookup throwing.
  if (!object.is_object()) {
    return kNull;
  }
  // A hit refers into object itself, so the caller must keep object alive while using the result.
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Returns keys in document order, since ordered_json iterates in insertion order. Null has no
// items, so a member that field did not find gives an empty list.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Turns "#/definitions/club.InfoRsp" into "club.InfoRsp". Anything else becomes a descriptive text
// that matches no definition name, so the failing comparison shows what was found.
std::string refName(const Json& ref) {
  constexpr std::string_view kPrefix = "#/definitions/";
  // A value that is not a string is dumped instead of converted, so a missing reference reads "bad
  // reference null" and does not throw.
  const std::string text = ref.is_string() ? ref.get<std::string>() : ref.dump();
  if (!text.starts_with(kPrefix)) {
    return "bad reference " + text;
  }
  return text.substr(kPrefix.size());
}

// A property in the notation of kDataRecords.
std::string typeOf(const Json& property) {
  // The property must be a JSON object, because value throws on other kinds. An absent "type"
  // becomes empty text.
  const std::string type = property.value("type", "");
  // Checked before the plain type, since a reference carries "type": "object" beside it and would
  // otherwise be reported as just "object". A reference lacking that type gives a text no table
  // entry contains.
  if (property.contains("$ref")) {
    return type == "object" ? refName(field(property, "$ref")) : "reference without type object";
  }
  // Items that are references give their definition name, as in "[]member.UserM"; others give
  // their plain type, as in "[]integer". An array without items ends up as "[]", which matches no
  // entry.
  if (type == "array") {
    const Json& items = property.value("items", Json::object());
    return "[]" +
           (items.contains("$ref") ? refName(field(items, "$ref")) : items.value("type", ""));
  }
  // An object without a reference stays "object", as limitdata in club.InitData does.
  return type;
}

// The prefix test includes the closing slash, so only paths below /admin/ are left without the
// ending.
std::string fullPath(std::string_view path) {
  return path.starts_with("/admin/") ? std::string(path)
                                     : std::string(path) + std::string(kFixedEnding);
}

// Walks the tree depth first and appends to refs without clearing it. A definition referenced from
// several places appears several times.
void collectRefs(const Json& node, std::vector<std::string>& refs) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "$ref") {
        // Goes through refName, so a malformed reference is collected as its "bad reference" text
        // and fails the later lookup instead of being skipped.
        refs.push_back(refName(value));
      } else {
        collectRefs(value, refs);
      }
    }
  } else if (node.is_array()) {
    // Arrays have to be entered as well, because operations keep their parameters in one. Other
    // values end the recursion.
    for (const Json& item : node) {
      collectRefs(item, refs);
    }
  }
}

// Renders and parses on the first call and hands out the same value afterwards. The reference
// stays valid for the rest of the run, so tests can keep references into it.
const Json& renderedDoc() {
  // The false argument turns a syntax error into a discarded value instead of an exception, which
  // the first test then reports in plain words.
  static const Json doc = Json::parse(s{}.ReadDoc(), nullptr, false);
  return doc;
}

TEST(DocTest, TopLevelAndInfo) {
  const Json& doc = renderedDoc();
  // Stops the test here, since the checks below would only repeat the same failure in less helpful
  // forms.
  ASSERT_FALSE(doc.is_discarded()) << "the filled document is not JSON";
  // A vector comparison, so moving a top-level key fails just as removing one does.
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"schemes", "swagger", "info", "host", "basePath",
                                                   "paths", "definitions"}));
  EXPECT_EQ(field(doc, "swagger"), "2.0");
  EXPECT_EQ(field(doc, "basePath"), "/v1");
  EXPECT_EQ(field(doc, "host"), "");
  EXPECT_EQ(field(doc, "schemes"), Json::array());
  const Json& info = field(doc, "info");
  EXPECT_EQ(keysOf(info),
            (std::vector<std::string>{"description", "title", "contact", "license", "version"}));
  EXPECT_EQ(field(info, "description"), "亲友圈服务Api.</br> 接口规范: </br> 1.接口中金额单位为分");
  EXPECT_EQ(field(info, "title"), "亲友圈 API");
  EXPECT_EQ(field(info, "version"), "0.1");
  EXPECT_EQ(field(info, "contact"), Json::object());
  EXPECT_EQ(field(info, "license"), Json::object());
}

// Outside the placeholders the filled document is the template byte for byte.
TEST(DocTest, OnlyThePlaceholdersChange) {
  // The values are written in by hand, without the template engine, to give an independent
  // expectation. The empty Schemes list becomes "[]". Description can go in raw because the fixed
  // text has no line feed; with one, the expected value would need the \n form that RenderDoc
  // writes.
  const std::pair<std::string, std::string> placeholders[] = {
      {"{{ marshal .Schemes }}", "[]"}, {"{{.Description}}", DocInfo.Description},
      {"{{.Title}}", DocInfo.Title},    {"{{.Version}}", DocInfo.Version},
      {"{{.Host}}", DocInfo.Host},      {"{{.BasePath}}", DocInfo.BasePath},
  };
  std::string want(docTemplate);
  for (const auto& [placeholder, value] : placeholders) {
    SCOPED_TRACE(placeholder);
    const std::size_t at = want.find(placeholder);
    // Must be an ASSERT: calling replace at npos would throw.
    ASSERT_NE(at, std::string::npos);
    // Looks for a second occurrence before replacing, since the replace below changes only the
    // first and a repeat would remain in the expected text.
    EXPECT_EQ(want.find(placeholder, at + 1), std::string::npos) << "placeholder appears twice";
    want.replace(at, placeholder.size(), value);
  }
  // Catches a placeholder that was added to the template but not to the table above.
  EXPECT_EQ(want.find("{{"), std::string::npos) << "a placeholder beyond the six";
  EXPECT_EQ(s{}.ReadDoc(), want);
}

TEST(DocTest, Paths) {
  const Json& paths = field(renderedDoc(), "paths");
  std::vector<std::string> wantPaths;
  for (const Operation& op : kOperations) {
    wantPaths.push_back(fullPath(op.path));
  }
  const std::vector<std::string> got = keysOf(paths);
  // A fixed number beside the full comparison, so deleting a row from both the table and the
  // document is still noticed.
  EXPECT_EQ(got.size(), 43u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "paths are not in byte order";
  EXPECT_EQ(got, wantPaths);

  for (const Operation& op : kOperations) {
    const std::string path = fullPath(op.path);
    SCOPED_TRACE(path);
    // A missing path gives an empty object, so the next check reports the absent "post" and ends
    // the test with the path in the trace.
    const Json& item = paths.value(path, Json::object());
    ASSERT_EQ(keysOf(item), std::vector<std::string>{"post"});
    const Json& post = field(item, "post");

    // Built in the order the document writes its keys, because keysOf keeps that order.
    std::vector<std::string> wantKeys = {"consumes", "produces", "tags", "summary"};
    if (!op.params.empty()) {
      wantKeys.push_back("parameters");
    }
    wantKeys.push_back("responses");
    // A description is allowed but not demanded, and its text is not compared. If present it must
    // be the first key.
    if (post.contains("description")) {
      wantKeys.insert(wantKeys.begin(), "description");
    }
    EXPECT_EQ(keysOf(post), wantKeys);
    EXPECT_EQ(field(post, "consumes"), Json::array({"text/html"}));
    EXPECT_EQ(field(post, "produces"), Json::array({"application/json"}));
    EXPECT_EQ(field(post, "summary"), op.summary);
    const std::string summary = op.summary;
    // For admin paths the first six characters of the summary are cut and replaced, so
    // "admin-发送短信" gives the tag "客服-发送短信". The cut goes by length alone, so each admin summary in
    // the table must begin with "admin-".
    const std::string tag = std::string_view(op.path).starts_with("/admin/")
                                ? "客服-" + summary.substr(std::string_view("admin-").size())
                                : summary;
    EXPECT_EQ(field(post, "tags"), Json::array({tag}));

    const Json& params = post.value("parameters", Json::array());
    // Has to stop the test on a mismatch, as params[i] below is not bounds-checked on a constant
    // array.
    ASSERT_EQ(params.size(), op.params.size());
    for (std::size_t i = 0; i < op.params.size(); ++i) {
      const Param& want = op.params[i];
      SCOPED_TRACE(want.name);
      const Json& p = params[i];
      EXPECT_EQ(field(p, "name"), want.name);
      EXPECT_EQ(field(p, "in"), "body");
      // The nested braces make an object, {"type": "integer"} for example. Comparing the whole
      // schema also rejects additional keys in it.
      EXPECT_EQ(field(p, "schema"), Json({{"type", want.type}}));
      std::vector<std::string> paramKeys = {"description", "name", "in", "schema"};
      if (want.required) {
        EXPECT_EQ(field(p, "required"), true);
        // Position 3 lies between "in" and "schema", giving description, name, in, required,
        // schema.
        paramKeys.insert(paramKeys.begin() + 3, "required");
      }
      EXPECT_EQ(keysOf(p), paramKeys);
    }

    const Json& responses = field(post, "responses");
    // No other status may be documented; an added error response would need a change here.
    EXPECT_EQ(keysOf(responses), std::vector<std::string>{"200"});
    EXPECT_EQ(field(field(responses, "200"), "description"), "OK");
    // If a level is missing, field passes null down to refName, and the failure reads "bad
    // reference null" beside the expected name.
    EXPECT_EQ(refName(field(field(field(responses, "200"), "schema"), "$ref")), op.response);
  }
}

TEST(DocTest, Definitions) {
  const Json& definitions = field(renderedDoc(), "definitions");
  const std::vector<std::string> names = keysOf(definitions);
  EXPECT_EQ(names.size(), 74u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "definitions are not in byte order";
  // Also ties the document to the hand-written list, which sorting alone could not do: a renamed
  // definition may still be in order.
  EXPECT_EQ(names,
            std::vector<std::string>(std::begin(kDefinitionOrder), std::end(kDefinitionOrder)));

  // Expected properties by definition name, filled first from the data records and then from the
  // operations.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> want;
  for (const Definition& d : kDataRecords) {
    // Indexing creates the entry even when there are no properties, so club.InfoData is expected
    // with an empty list instead of being unknown.
    auto& props = want[d.name];
    for (const auto& [name, type] : d.properties) {
      props.emplace_back(name, type);
    }
  }
  for (const Operation& op : kOperations) {
    auto& props = want[op.response];
    // Each response starts with msg and status. Where kResponseData has an entry, data goes in
    // front to keep byte order: club.InitRsp becomes data, msg, status, while admins.OpCardRsp
    // keeps two properties.
    props = {{"msg", kText}, {"status", kInt}};
    if (const auto data = kResponseData.find(op.response); data != kResponseData.end()) {
      props.insert(props.begin(), {"data", data->second});
    }
  }
  // Checks the tables themselves: 31 data records plus 43 responses. A name used twice would
  // collapse into one map entry and lower the sum.
  EXPECT_EQ(want.size(), 74u);

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Json& d = field(definitions, name);
    EXPECT_EQ(d.value("type", ""), "object");
    // A definition without "properties" is treated as having none, which is how an empty record
    // passes.
    const Json& properties = d.value("properties", Json::object());
    const std::vector<std::string> keys = keysOf(properties);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "properties are not in byte order";
    std::vector<std::pair<std::string, std::string>> got;
    for (const std::string& key : keys) {
      // Translating each property into the table notation lets names, types and order be compared
      // in a single step.
      got.emplace_back(key, typeOf(field(properties, key)));
    }
    const auto expected = want.find(name);
    // Guards the dereference below, which is undefined for the end iterator.
    ASSERT_NE(expected, want.end()) << "definition nobody expects";
    EXPECT_EQ(got, expected->second);
  }
}

TEST(DocTest, EveryReferenceResolves) {
  std::vector<std::string> refs;
  collectRefs(renderedDoc(), refs);
  // Without this, a document with no references at all would pass, because the loop would have
  // nothing to check.
  EXPECT_FALSE(refs.empty());
  for (const std::string& ref : refs) {
    EXPECT_TRUE(field(renderedDoc(), "definitions").contains(ref)) << ref;
  }
}

TEST(DocTest, LineFeedInDescriptionStaysValidJson) {
  swaggerInfo info = DocInfo;
  // These are real line feeds, which JSON does not allow unescaped inside a string.
  info.Description = "第一行\n第二行\n";
  const std::string text = RenderDoc(docTemplate, info);
  // In the raw string, \n is a backslash and a letter, so this checks the escaped form in the
  // text. The parse below then checks that it reads back as a line feed.
  EXPECT_NE(text.find(R"("description": "第一行\n第二行\n")"), std::string::npos);
  const Json doc = Json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(field(field(doc, "info"), "description"), "第一行\n第二行\n");
  // The test altered its own copy and RenderDoc escapes in another, so no backslash may have
  // reached the shared record.
  EXPECT_EQ(DocInfo.Description.find('\\'), std::string::npos) << "the fixed value was changed";
}

// The template consists of the placeholder alone, so the result is exactly what marshal produced.
// For the third case that is empty text, which also shows the call did not fall back to returning
// the template.
TEST(DocTest, SchemesAreWrittenAsCompactJson) {
  swaggerInfo info = DocInfo;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "[]"},
      {{"http", "https"}, R"(["http","https"])"},
      {{"\xff"}, ""},  // not UTF-8: JSON cannot carry it
  };
  for (const auto& [schemes, want] : cases) {
    SCOPED_TRACE(want);
    info.Schemes = schemes;
    EXPECT_EQ(RenderDoc("{{ marshal .Schemes }}", info), want);
  }
  // Uses the full template to show that the placeholder stands there without quotes: the parsed
  // member must be an array, not a string containing one.
  info.Schemes = {"https"};
  EXPECT_EQ(field(Json::parse(RenderDoc(docTemplate, info), nullptr, false), "schemes"),
            Json::array({"https"}));
}

// Each call fills the template again, so equal results show that rendering leaves nothing behind
// that changes the next one.
TEST(DocTest, ReadDocTwiceGivesTheSameText) {
  const s provider;
  const std::string first = provider.ReadDoc();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(provider.ReadDoc(), first);
}

TEST(DocTest, BrokenTemplateComesBackUnchanged) {
  // A well-formed template of the same shape must be filled first; otherwise a RenderDoc that
  // returned its input every time would pass the loop below.
  ASSERT_EQ(RenderDoc(R"({"basePath": "{{.BasePath}}"})", DocInfo), R"({"basePath": "/v1"})");
  // Covers failures at both stages. In the third template .Title is valid and comes before the
  // unknown field, yet the result must be the original text and not a half-filled one.
  const char* const broken[] = {
      R"({"title": "{{.Title"})",                         // never closed
      R"({"title": "{{ upper .Title }}"})",               // no such function
      R"({"title": "{{.Title}}", "x": "{{.Missing}}"})",  // no such field: fails while filling
      R"({"title": "{{}}"})",
  };
  for (const char* tmpl : broken) {
    SCOPED_TRACE(tmpl);
    EXPECT_EQ(RenderDoc(tmpl, DocInfo), tmpl);
  }
}

}  // namespace
}  // namespace docs
