// The service configuration: the record decoded from the remote configuration document, the one
// process-wide current configuration and the getters through which start-up reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/fields.h"

namespace config {

using lib::base::Field;

struct EntityLog {
  std::string Dir;
  std::string File;
  std::int64_t Level = 0;
  bool SaveFile = false;

  static constexpr auto Fields() {
    return std::tuple{Field{"Dir", &EntityLog::Dir, R"(yaml:"dir")"},
                      Field{"File", &EntityLog::File, R"(yaml:"file")"},
                      Field{"Level", &EntityLog::Level, R"(yaml:"level")"},
                      Field{"SaveFile", &EntityLog::SaveFile, R"(yaml:"savefile")"}};
  }
  friend bool operator==(const EntityLog&, const EntityLog&) = default;
};

struct EntityMysql {
  std::string Host;
  std::string DBName;
  std::string User;
  std::string Password;
  std::int64_t MaxIdleConnection = 0;
  std::int64_t MaxConnection = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field{"Host", &EntityMysql::Host, R"(yaml:"host" json:"host")"},
        Field{"DBName", &EntityMysql::DBName, R"(yaml:"database" json:"database")"},
        Field{"User", &EntityMysql::User, R"(yaml:"username" json:"-")"},
        Field{"Password", &EntityMysql::Password, R"(yaml:"password" json:"-")", true},
        Field{"MaxIdleConnection", &EntityMysql::MaxIdleConnection,
              R"(yaml:"max_idle" json:"max_idle_connection")"},
        // The yaml key is spelt so in every deployed document.
        Field{"MaxConnection", &EntityMysql::MaxConnection,
              R"(yaml:"max_conncetion" json:"max_connection")"}};
  }
  friend bool operator==(const EntityMysql&, const EntityMysql&) = default;
};

struct EntityRedis {
  std::string Addr;
  std::string Password;
  std::int64_t DB = 0;
  std::int64_t PoolSize = 0;
  std::int64_t PoolTimeout = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field{"Addr", &EntityRedis::Addr, R"(yaml:"addr" json:"addr")"},
        Field{"Password", &EntityRedis::Password, R"(yaml:"password" json:"-")", true},
        Field{"DB", &EntityRedis::DB, R"(yaml:"db" json:"db")"},
        Field{"PoolSize", &EntityRedis::PoolSize, R"(yaml:"pool_size" json:"pool_size")"},
        Field{"PoolTimeout", &EntityRedis::PoolTimeout,
              R"(yaml:"pool_timeout" json:"pool_timeout")"}};
  }
  friend bool operator==(const EntityRedis&, const EntityRedis&) = default;
};

struct EntityPropServer {
  std::string Addr;
  std::int64_t Port = 0;
  std::int64_t TimeOut = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field{"Addr", &EntityPropServer::Addr, R"(yaml:"addr" json:"addr")"},
        Field{"Port", &EntityPropServer::Port, R"(yaml:"port" json:"port")"},
        Field{"TimeOut", &EntityPropServer::TimeOut, R"(yaml:"timeout" json:"timeout")"}};
  }
  friend bool operator==(const EntityPropServer&, const EntityPropServer&) = default;
};

struct EntityBrand {
  std::int64_t ID = 0;
  std::string Tag;
  std::string Domain;
  std::string Name;
  std::int64_t Userfrom = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"ID", &EntityBrand::ID, R"(yaml:"id")"},
                      Field{"Tag", &EntityBrand::Tag, R"(yaml:"tag")"},
                      Field{"Domain", &EntityBrand::Domain, R"(yaml:"domain")"},
                      Field{"Name", &EntityBrand::Name, R"(yaml:"name")"},
                      Field{"Userfrom", &EntityBrand::Userfrom, R"(yaml:"userfrom")"}};
  }
  friend bool operator==(const EntityBrand&, const EntityBrand&) = default;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string GroupID;
  std::string TopicPlayUser;
  std::string TopicGetui;
  std::string TopicMsg;
  std::string TopicFamilyGame;
  std::string TopicOpCard;
  std::int64_t MinBytes = 0;
  std::int64_t MaxBytes = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field{"Brokers", &KafkaConfig::Brokers, R"(yaml:"brokers")"},
        Field{"GroupID", &KafkaConfig::GroupID, R"(yaml:"groupid")"},
        Field{"TopicPlayUser", &KafkaConfig::TopicPlayUser, R"(yaml:"topic_playuser")"},
        Field{"TopicGetui", &KafkaConfig::TopicGetui, R"(yaml:"topic_getui")"},
        Field{"TopicMsg", &KafkaConfig::TopicMsg, R"(yaml:"topic_msg")"},
        Field{"TopicFamilyGame", &KafkaConfig::TopicFamilyGame, R"(yaml:"topic_familygame")"},
        Field{"TopicOpCard", &KafkaConfig::TopicOpCard, R"(yaml:"topic_opcard")"},
        Field{"MinBytes", &KafkaConfig::MinBytes, R"(yaml:"minbytes")"},
        Field{"MaxBytes", &KafkaConfig::MaxBytes, R"(yaml:"maxbytes")"}};
  }
  friend bool operator==(const KafkaConfig&, const KafkaConfig&) = default;
};

struct EntityAliLog {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string Project;
  std::string Topic;

  static constexpr auto Fields() {
    return std::tuple{
        Field{"Endpoint", &EntityAliLog::Endpoint, R"(yaml:"endpoint")"},
        Field{"AccessKeyID", &EntityAliLog::AccessKeyID, R"(yaml:"accessKeyId")"},
        Field{"AccessKeySecret", &EntityAliLog::AccessKeySecret, R"(yaml:"accessKeySecret")", true},
        Field{"Project", &EntityAliLog::Project, R"(yaml:"project")"},
        Field{"Topic", &EntityAliLog::Topic, R"(yaml:"topic")"}};
  }
  friend bool operator==(const EntityAliLog&, const EntityAliLog&) = default;
};

struct EntityGsdk {
  std::string IP;
  std::int64_t Port = 0;
  std::int64_t MaxPoolSize = 0;
  std::string AppID;
  std::string AuthKey;

  static constexpr auto Fields() {
    return std::tuple{Field{"IP", &EntityGsdk::IP, R"(yaml:"ip")"},
                      Field{"Port", &EntityGsdk::Port, R"(yaml:"port")"},
                      Field{"MaxPoolSize", &EntityGsdk::MaxPoolSize, R"(yaml:"max_pool_size")"},
                      Field{"AppID", &EntityGsdk::AppID, R"(yaml:"app_id")"},
                      Field{"AuthKey", &EntityGsdk::AuthKey, R"(yaml:"auth_key")", true}};
  }
  friend bool operator==(const EntityGsdk&, const EntityGsdk&) = default;
};

// The root record. Sections are shared with the record the configuration client decoded and
// are never changed in place once published, so a copy taken under the lock stays consistent.
struct EntityServer {
  std::int64_t Port = 0;
  bool FreeCard = false;
  bool Cross = false;
  std::string RunMode;
  std::shared_ptr<EntityLog> Log;
  std::shared_ptr<EntityMysql> Mysql;
  std::shared_ptr<EntityMysql> ZjMysql;
  std::shared_ptr<EntityRedis> Redis;
  std::shared_ptr<EntityPropServer> PropServer;
  std::shared_ptr<EntityBrand> Brand;
  std::shared_ptr<KafkaConfig> Kafka;
  std::shared_ptr<EntityAliLog> Alilog;
  std::shared_ptr<EntityGsdk> Gsdk;
  std::map<std::uint32_t, std::int64_t> RecordMount;

  static constexpr auto Fields() {
    return std::tuple{Field{"Port", &EntityServer::Port, R"(yaml:"port")"},
                      Field{"FreeCard", &EntityServer::FreeCard, R"(yaml:"freecard")"},
                      Field{"Cross", &EntityServer::Cross, R"(yaml:"cross")"},
                      Field{"RunMode", &EntityServer::RunMode, R"(yaml:"run_mode")"},
                      Field{"Log", &EntityServer::Log, R"(yaml:"log")"},
                      Field{"Mysql", &EntityServer::Mysql, R"(yaml:"mysql")"},
                      Field{"ZjMysql", &EntityServer::ZjMysql, R"(yaml:"mysql_zhanji")"},
                      Field{"Redis", &EntityServer::Redis, R"(yaml:"redis")"},
                      Field{"PropServer", &EntityServer::PropServer, R"(yaml:"propServer")"},
                      Field{"Brand", &EntityServer::Brand, R"(yaml:"brand")"},
                      Field{"Kafka", &EntityServer::Kafka, R"(yaml:"kafka")"},
                      Field{"Alilog", &EntityServer::Alilog, R"(yaml:"alilog")"},
                      Field{"Gsdk", &EntityServer::Gsdk, R"(yaml:"gsdk")"},
                      Field{"RecordMount", &EntityServer::RecordMount, R"(yaml:"recordmount")"}};
  }
};

// Copies of single sections of the current configuration; an absent section gives a
// zero-valued record, so start-up fails with the servers' own errors instead of crashing.
EntityLog GetLog();
EntityMysql GetMysql();
EntityMysql GetZjMysql();
EntityRedis GetRedis();

// The whole current configuration (plain fields copied, sections shared).
EntityServer Current();

// Replaces the current configuration as a whole (plain fields copied, sections taken over).
void Publish(const EntityServer& next);

// Prints the configuration summary of `server` to standard output, holding the configuration
// lock for writing while it prints (callers pass the current configuration and must not hold
// the lock). Secrets never appear.
void loadConfig(const EntityServer& server);

// The text loadConfig prints, without taking any lock.
std::string SummaryText(const EntityServer& server);

// The configuration lock. Lock order: this lock before the logger's and the Redis holder's.
std::shared_mutex& Mutex();
// The current configuration itself; only with Mutex() held.
EntityServer& CurrentLocked();

}  // namespace config
