// The tables every store holds, in the SQL both SQLite and PostgreSQL
// read: times are milliseconds since 1970 in 64-bit integers (BIGINT, which
// SQLite stores as INTEGER). Each store adds its own tables and version.
#pragma once

namespace qlm::svc {

inline constexpr const char* kAccountTables = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY,
  email TEXT UNIQUE,
  password TEXT NOT NULL DEFAULT '',
  created BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS identities(
  provider TEXT NOT NULL,
  subject TEXT NOT NULL,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  PRIMARY KEY(provider, subject));
CREATE TABLE IF NOT EXISTS devices(
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  pub TEXT NOT NULL,
  dev TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  created BIGINT NOT NULL,
  joined BIGINT NOT NULL,
  last_seen BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY(account, id));
CREATE INDEX IF NOT EXISTS devices_dev ON devices(dev);
CREATE TABLE IF NOT EXISTS codes(
  email TEXT PRIMARY KEY,
  hash TEXT NOT NULL,
  created BIGINT NOT NULL,
  expires BIGINT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS code_tries(
  email TEXT NOT NULL,
  client TEXT NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0,
  requester INTEGER NOT NULL DEFAULT 0,
  expires BIGINT NOT NULL,
  PRIMARY KEY(email, client));
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  device TEXT NOT NULL,
  pub TEXT NOT NULL,
  created BIGINT NOT NULL,
  expires BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_device ON tokens(account, device);
CREATE TABLE IF NOT EXISTS challenges(
  challenge TEXT PRIMARY KEY,
  dev TEXT NOT NULL,
  expires BIGINT NOT NULL);
)sql";

}  // namespace qlm::svc
