#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qvctl.h"

// The botdb sub-groups that read and change the bot's people and money (users, registry, snapshot,
// payments, notices, tickets), and what they share.
namespace qv::qvctl::botdb {

/// The n-th word as a whole number, or a UsageError naming `what`.
[[nodiscard]] std::int64_t id_word(const Context& ctx, std::size_t n, const char* what);
/// Prints a store's dictionary: as JSON with --json, else indented for people.
int print_row(const Context& ctx, const nlohmann::ordered_json& row);

int run_users(const Context& ctx);
int run_registry(const Context& ctx);
int run_snapshot(const Context& ctx);
int run_pay(const Context& ctx);
int run_notify(const Context& ctx);
int run_ticket(const Context& ctx);
/// tree ...: the bot folder tree.
int run_tree(const Context& ctx);
/// browse, contents, parts, search, files: what the bot reads below a monitored folder.
int run_browse(const Context& ctx);
/// catalog snapshot | record get|set|list.
int run_catalog(const Context& ctx);

/// refs, alias, fav, watch, recent, describe, stats, log: what each user watched, kept and downloaded;
/// none for another command.
std::optional<int> run_library(const Context& ctx, const std::string& command);
/// The descriptor of `describe file MESSAGE CHANNEL [--folder F] [--plain]`.
[[nodiscard]] nlohmann::ordered_json bot_describe_file(const Context& ctx);

} // namespace qv::qvctl::botdb
