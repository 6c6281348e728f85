/*
 * Pins the exact text of the configuration summary and checks how published configurations are
 * read back. One fixture record with its sections filled feeds both halves: the summary tests
 * compare SummaryText, and loadConfig's standard output, byte for byte. The getter test pushes
 * records through Publish and reads them with the getters and Current. Published state outlives a
 * single call, so that test depends on the order of its Publish calls.
 */
#include "config/config.h"

#include <string>

#include <gtest/gtest.h>

namespace config {
namespace {

// Allocates new section records on each call, so two results share no section and a test may alter
// one without touching the other. The four masked values contain the word "distinctive", which the
// summary test searches for.
EntityServer fullConfig() {
  EntityServer s;
  s.Port = 8080;
  s.FreeCard = true;
  s.Cross = false;
  s.RunMode = "release";
  s.Log = std::make_shared<EntityLog>(EntityLog{"logs", "rank", 1, true});
  s.Mysql = std::make_shared<EntityMysql>(
      EntityMysql{"127.0.0.1:3306", "club", "root", "Pa55-club-distinctive", 10, 100});
  s.ZjMysql = std::make_shared<EntityMysql>(
      EntityMysql{"10.0.0.2:3306", "zhanji", "reader", "Pa55-zj-distinctive", 5, 50});
  s.Redis = std::make_shared<EntityRedis>(EntityRedis{"127.0.0.1:6379", "", 3, 20, 2});
  s.PropServer = std::make_shared<EntityPropServer>(EntityPropServer{"prop.local", 9000, 5});
  s.Brand = std::make_shared<EntityBrand>(EntityBrand{7, "tg", "example.com", "牌友", 2});
  s.Kafka = std::make_shared<KafkaConfig>(
      KafkaConfig{{"k1:9092", "k2:9092"}, "g1", "pu", "gt", "msg", "fg", "oc", 10, 1000});
  s.Alilog = std::make_shared<EntityAliLog>(
      EntityAliLog{"ep", "AKID", "ak-secret-distinctive", "proj", "topic"});
  s.Gsdk = std::make_shared<EntityGsdk>(EntityGsdk{"1.2.3.4", 81, 8, "app", "auth-distinctive"});
  // Given with key 3 first on purpose: the summary must print map[1:10 3:30], in key order.
  s.RecordMount = {{3, 30}, {1, 10}};
  return s;
}

TEST(SummaryTest, FullConfigurationBytes) {
  const std::string want =
      "====load config start==================================\n"
      " Port:8080\n"
      " RunMode:release\n"
      " 跨域处理: cross: false\n"
      " 战绩挂载: recordmount: map[1:10 3:30]\n"
      " FreeCard:true\n"
      " Log:{&{Dir:logs File:rank Level:1 SaveFile:true}}\n"
      " Brand:{&{ID:7 Tag:tg Domain:example.com Name:牌友 Userfrom:2}}\n"
      " Kafka:{&{Brokers:[k1:9092 k2:9092] GroupID:g1 TopicPlayUser:pu TopicGetui:gt TopicMsg:msg "
      "TopicFamilyGame:fg TopicOpCard:oc MinBytes:10 MaxBytes:1000}}\n"
      " zhanji mysql :{&{Host:10.0.0.2:3306 DBName:zhanji User:reader Password:****** "
      "MaxIdleConnection:5 MaxConnection:50}}\n"
      " mysql :{&{Host:127.0.0.1:3306 DBName:club User:root Password:****** "
      "MaxIdleConnection:10 MaxConnection:100}}\n"
      " redis :{&{Addr:127.0.0.1:6379 Password: DB:3 PoolSize:20 PoolTimeout:2}}\n"
      " propServer :{&{Addr:prop.local Port:9000 TimeOut:5}}\n"
      " admin Gsdk:{&{IP:1.2.3.4 Port:81 MaxPoolSize:8 AppID:app AuthKey:******}}\n"
      " alilog Alilog:{&{Endpoint:ep AccessKeyID:AKID AccessKeySecret:****** Project:proj "
      "Topic:topic}}\n"
      "====load config end====================================\n";
  const std::string got = SummaryText(fullConfig());
  EXPECT_EQ(got, want);
  // Fails if a masked value leaks anywhere in the text, even if someone edits the expected text to
  // include it.
  EXPECT_EQ(got.find("distinctive"), std::string::npos);
}

TEST(SummaryTest, EmptyConfigurationBytes) {
  EXPECT_EQ(SummaryText(EntityServer{}),
            "====load config start==================================\n"
            " Port:0\n"
            " RunMode:\n"
            " 跨域处理: cross: false\n"
            " 战绩挂载: recordmount: map[]\n"
            " FreeCard:false\n"
            " Log:{<nil>}\n"
            " Brand:{<nil>}\n"
            " Kafka:{<nil>}\n"
            " zhanji mysql :{<nil>}\n"
            " mysql :{<nil>}\n"
            " redis :{<nil>}\n"
            " propServer :{<nil>}\n"
            " admin Gsdk:{<nil>}\n"
            " alilog Alilog:{<nil>}\n"
            "====load config end====================================\n");
}

TEST(SummaryTest, LoadConfigPrintsTheSummary) {
  const EntityServer s = fullConfig();
  // Capture has to start before loadConfig prints; GetCapturedStdout then ends it and returns the
  // text.
  testing::internal::CaptureStdout();
  loadConfig(s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), SummaryText(s));
}

TEST(GettersTest, CopiesSurviveLaterPublication) {
  // Starts from an empty record so the zero-value checks do not depend on what was published
  // before.
  Publish(EntityServer{});
  EXPECT_EQ(GetMysql(), EntityMysql{}) << "an absent section reads as a zero-valued record";
  EXPECT_EQ(GetRedis(), EntityRedis{});
  EXPECT_EQ(GetLog(), EntityLog{});

  const EntityServer first = fullConfig();
  Publish(first);
  const EntityMysql club = GetMysql();
  const EntityMysql zhanji = GetZjMysql();
  const EntityLog log = GetLog();
  EXPECT_EQ(club.DBName, "club");
  EXPECT_EQ(zhanji.DBName, "zhanji");
  EXPECT_EQ(GetRedis().DB, 3);

  // Built afresh rather than copied from first, since copied shared pointers would let the DBName
  // change below reach first's section too.
  EntityServer second = fullConfig();
  second.Mysql->DBName = "other";
  second.Log = nullptr;
  Publish(second);
  EXPECT_EQ(club.DBName, "club");
  EXPECT_EQ(log.Dir, "logs");
  EXPECT_EQ(GetMysql().DBName, "other");
  // The null Log replaces the earlier one: the getter gives a zero-valued record, not the section
  // published before.
  EXPECT_EQ(GetLog(), EntityLog{});
  // Compares pointers, not contents, so an equal copy of the section would fail here.
  EXPECT_EQ(Current().Mysql, second.Mysql) << "publication shares the decoded sections";
}

}  // namespace
}  // namespace config
