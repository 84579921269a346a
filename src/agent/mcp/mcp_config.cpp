/*
 * Turns the JSON that lists tool servers into McpServerConfig values plus a line for each problem.
 * load_mcp_config reads a bounded piece of the file, parse_mcp_config walks its entries, and
 * read_entry checks and fills one at a time, so a bad entry costs only itself. References to
 * environment variables are expanded while env and headers are read, before the secrets to mask
 * are gathered from them. The config's own methods then answer what to show, whether an entry
 * changed and which tools are offered.
 */
#include "agent/mcp/mcp_config.h"

#include "core/json.h"
#include "core/read_file.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace brenvik::mcp {

namespace {

// A configuration file is a few kilobytes; anything near this is no configuration.
constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;
// Timeouts above this are read as milliseconds, the unit some clients use.
constexpr double LARGEST_SECONDS = 1000.0;

// Leaves plain words bare and wraps the rest in single quotes; a quote inside closes, escapes and
// reopens them, so it's becomes 'it'\''s'. An empty word shows as ''.
std::string shell_quoted(const std::string& word) {
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=@%+,-") ==
                             std::string::npos) {
        return word;
    }
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// An absent value counts as an empty list. Items are appended, so "args" land behind the command
// already in argv.
bool text_list(const Json& value, std::vector<std::string>& out) {
    if (value.is_null()) return true;
    if (!value.is_array()) return false;
    for (const Json& item : value) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

bool text_map(const Json& value, std::vector<std::pair<std::string, std::string>>& out) {
    if (value.is_null()) return true;
    if (!value.is_object()) return false;
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) return false;
        out.emplace_back(key, expand_env_refs(item.get<std::string>()));
    }
    return true;
}

// Reads one entry; the text of what is wrong with it otherwise.
std::string read_entry(const std::string& name, const Json& entry, const std::filesystem::path& base,
                       McpServerConfig& server) {
    if (!entry.is_object()) return "is not an object";
    server.name = name;
    const Json command = entry.value("command", Json());
    const Json url = entry.value("url", Json());
    // A command wins when both are given; argv left empty is what makes is_http true for the other
    // branch.
    if (command.is_string() && !command.get<std::string>().empty()) {
        server.argv.push_back(command.get<std::string>());
        if (!text_list(entry.value("args", Json()), server.argv)) return "has \"args\" that are not a list of texts";
        if (!text_map(entry.value("env", Json()), server.env)) return "has an \"env\" that is not an object of texts";
        const Json cwd = entry.value("cwd", Json());
        if (!cwd.is_null() && !cwd.is_string()) return "has a \"cwd\" that is not a text";
        std::filesystem::path folder = cwd.is_string() ? std::filesystem::path(cwd.get<std::string>()) : base;
        // With base /home/p, "../tools" becomes /home/tools; only the text is worked on, the
        // folder need not exist.
        if (folder.is_relative()) folder = base / folder;
        server.cwd = folder.lexically_normal().string();
    } else if (url.is_string() && !url.get<std::string>().empty()) {
        server.url = url.get<std::string>();
        if (server.url.rfind("http://", 0) != 0 && server.url.rfind("https://", 0) != 0) {
            return "has a \"url\" that is not http or https";
        }
        if (!text_map(entry.value("headers", Json()), server.headers)) {
            return "has \"headers\" that are not an object of texts";
        }
    } else {
        return "has neither a \"command\" nor a \"url\"";
    }
    const Json enabled = entry.value("enabled", Json(true));
    const Json disabled = entry.value("disabled", Json(false));
    if (!enabled.is_boolean() || !disabled.is_boolean()) return "has an \"enabled\" that is not true or false";
    // Either key can turn the server off: "enabled" true with "disabled" true gives false.
    server.enabled = enabled.get<bool>() && !disabled.get<bool>();
    const Json timeout = entry.value("timeout", Json());
    if (!timeout.is_null()) {
        if (!timeout.is_number() || timeout.get<double>() <= 0) return "has a \"timeout\" that is not a positive number";
        const double given = timeout.get<double>();
        // 30000 becomes 30 seconds, while 1000 itself still means 1000 seconds.
        server.timeout = given > LARGEST_SECONDS ? given / 1000.0 : given;
    }
    const Json tools = entry.value("tools", Json());
    if (!tools.is_null()) {
        if (!tools.is_object() || !text_list(tools.value("include", Json()), server.include) ||
            !text_list(tools.value("exclude", Json()), server.exclude)) {
            return "has \"tools\" whose include and exclude are not lists of texts";
        }
    }
    // A short value is no secret worth masking, and masking it would blot out
    // ordinary words wherever they appear.
    for (const auto* list : {&server.env, &server.headers}) {
        // The values are already expanded here, so what a variable held is masked, not its
        // reference.
        for (const auto& [key, value] : *list) {
            if (value.size() >= 8) server.secrets.push_back(value);
        }
    }
    return {};
}

}  // namespace

std::string McpServerConfig::launch_text() const {
    if (is_http()) return url;
    std::string text;
    for (const std::string& word : argv) text += (text.empty() ? "" : " ") + shell_quoted(word);
    return text;
}

// Covers env with its expanded values, so a changed variable changes the print too. Headers,
// timeout and tool lists are not in it; McpHub::configure compares those separately.
std::string McpServerConfig::fingerprint() const {
    Json print = Json::object();
    print["name"] = name;
    print["argv"] = argv;
    print["url"] = url;
    print["cwd"] = cwd;
    Json env = Json::object();
    for (const auto& [key, value] : this->env) env[key] = value;
    print["env"] = env;
    return json_dumps_line(print);
}

bool McpServerConfig::offers_tool(const std::string& tool) const {
    // Exclude wins over include for a name in both lists.
    if (std::find(exclude.begin(), exclude.end(), tool) != exclude.end()) return false;
    return include.empty() || std::find(include.begin(), include.end(), tool) != include.end();
}

McpConfigReading parse_mcp_config(std::string_view text, const std::filesystem::path& base, bool from_project) {
    McpConfigReading reading;
    if (text.size() > MAX_CONFIG_BYTES) {
        reading.problems.push_back("mcp.json is larger than 1 MB and was not read");
        return reading;
    }
    const std::optional<Json> parsed = json_parse(text);
    if (!parsed || !parsed->is_object()) {
        reading.problems.push_back("mcp.json is not a JSON object");
        return reading;
    }
    const auto servers = parsed->find("mcpServers");
    if (servers == parsed->end() || !servers->is_object()) {
        reading.problems.push_back("mcp.json has no \"mcpServers\" object");
        return reading;
    }
    for (const auto& [name, entry] : servers->items()) {
        McpServerConfig server;
        server.from_project = from_project;
        // server is filled as far as the entry could be read; it joins the list only when no
        // problem text came back.
        const std::string wrong = name.empty() ? std::string("has no name") : read_entry(name, entry, base, server);
        if (!wrong.empty()) {
            reading.problems.push_back("The tool server \"" + name + "\" " + wrong + "; it was left out.");
            continue;
        }
        reading.servers.push_back(std::move(server));
    }
    return reading;
}

McpConfigReading load_mcp_config(const std::filesystem::path& file, const std::filesystem::path& base,
                                 bool from_project) {
    std::error_code ec;
    // exists also gives false when the path cannot be examined, so such a file counts as missing.
    if (!std::filesystem::exists(file, ec)) return {};
    std::string text;
    // One byte over the limit is asked for, so that an oversized file reaches the size check in
    // parse_mcp_config instead of failing as cut-off JSON.
    if (const int code = read_prefix(file, MAX_CONFIG_BYTES + 1, text); code != 0) {
        McpConfigReading reading;
        reading.problems.push_back(file.string() + " could not be read: " + std::generic_category().message(code));
        return reading;
    }
    return parse_mcp_config(text, base, from_project);
}

// Copies the text between references and puts each variable's value in their place. In
// "a${env:X}b" the reference starts at 1, the brace is at 8, and the name is the 1 character from
// 7. Inserted values are not scanned again.
std::string expand_env_refs(std::string_view value) {
    std::string out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = value.find("${env:", pos);
        const std::size_t end = start == std::string_view::npos ? start : value.find('}', start);
        // A reference without its closing brace stays as plain text, copied by the append after
        // the loop.
        if (end == std::string_view::npos) break;
        out.append(value, pos, start - pos);
        const std::string name(value.substr(start + 6, end - start - 6));
        if (const char* set = std::getenv(name.c_str())) out += set;
        pos = end + 1;
    }
    out.append(value, pos, std::string_view::npos);
    return out;
}

}  // namespace brenvik::mcp
