#include "core/records.h"

#include "core/errors.h"
#include "core/text.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace brenvik {
namespace {

// Keeps the key present in the map: an unset value becomes JSON null, while an empty string stays
// an empty string.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

namespace {

// Random bytes drawn from the system a batch at a time: one getrandom call
// then serves many ids (an index scan makes one per file). Each thread has
// its own batch; a forked child drops the batch it inherited, so it never
// hands out the ids its parent will.
struct RandomPool {
    unsigned char bytes[512];
    // Starting at the end marks the batch as empty, so the first id on a thread triggers a fill.
    std::size_t next = sizeof(bytes);
};

thread_local RandomPool random_pool;

// Runs in the child on the thread that called fork. That is the only thread the child has, so
// resetting this one pool is enough.
void drop_pool_in_child() { random_pool.next = sizeof(random_pool.bytes); }

void fill_random(unsigned char* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from what has already arrived.
        const ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw OsError(std::string("No random source: ") + std::strerror(errno), errno);
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string new_id() {
    // Registered once per process, on the first call from whichever thread gets here first, and
    // before a batch is filled, so no filled pool exists without the handler.
    static const bool fork_handler = [] { return ::pthread_atfork(nullptr, nullptr, drop_pool_in_child) == 0; }();
    RandomPool& pool = random_pool;
    unsigned char bytes[16];
    if (!fork_handler) {
        fill_random(bytes, sizeof(bytes));  // no batch without the fork guard
    } else {
        // A batch serves 512 / 16 = 32 ids. After the last one next is 512, and 512 + 16 exceeds
        // the size, so the next call refills.
        if (pool.next + sizeof(bytes) > sizeof(pool.bytes)) {
            fill_random(pool.bytes, sizeof(pool.bytes));
            // Reset only after the fill has succeeded. If fill_random throws, the pool still
            // counts as empty and the next call tries again.
            pool.next = 0;
        }
        std::memcpy(bytes, pool.bytes + pool.next, sizeof(bytes));
        std::memset(pool.bytes + pool.next, 0, sizeof(bytes));  // each draw is used once
        pool.next += sizeof(bytes);
    }
    // Replaces the high four bits and keeps the low ones: 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Replaces the top two bits: 0xFF becomes 0xBF. Together the two lines leave 122 random bits.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string id(32, '0');
    // Each byte gives two digits, high half first, so 0x4B is written as "4b".
    for (std::size_t i = 0; i < 16; ++i) {
        id[2 * i] = hex[bytes[i] >> 4];
        id[2 * i + 1] = hex[bytes[i] & 0xF];
    }
    return id;
}

double now_ts() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Leaves out metadata, so code that needs it must take it from the record itself.
Json Session::to_row() const {
    Json row = Json::object();
    row["id"] = id;
    row["title"] = title;
    row["project_id"] = optional_text(project_id);
    row["model"] = optional_text(model);
    row["autonomy_level"] = value(autonomy_level);
    row["created_at"] = created_at;
    row["updated_at"] = updated_at;
    return row;
}

Json Message::to_openai() const {
    Json msg = Json::object();
    msg["role"] = value(role);
    msg["content"] = content;
    // The tool fields are written for tool messages only; a name or call id set on a message of
    // another role is dropped here.
    if (role == MessageRole::TOOL) {
        if (tool_call_id && !tool_call_id->empty()) {
            msg["tool_call_id"] = *tool_call_id;
        }
        if (name && !name->empty()) {
            msg["name"] = *name;
        }
    }
    return msg;
}

Json ToolCall::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["session_id"] = session_id;
    d["name"] = name;
    d["arguments"] = arguments;
    d["status"] = value(status);
    d["output"] = output;
    d["error"] = optional_text(error);
    d["risky"] = risky;
    d["created_at"] = created_at;
    d["finished_at"] = finished_at ? Json(*finished_at) : Json(nullptr);
    d["protocol"] = native ? "native" : "text";
    return d;
}

Json CommandApproval::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["project_id"] = optional_text(project_id);
    d["command"] = command;
    d["category"] = category;
    d["decision"] = value(decision);
    d["always"] = always;
    d["created_at"] = created_at;
    d["tool"] = optional_text(tool);
    d["scope"] = scope;
    d["covers"] = optional_text(covers);
    d["subject"] = subject;
    return d;
}

ToolResult ToolResult::success(std::string output, Json extras) {
    ToolResult result;
    result.ok = true;
    result.output = std::move(output);
    // Anything but a JSON object, null included, is replaced by an empty object, so data is an
    // object in the result.
    result.data = extras.is_object() ? std::move(extras) : Json::object();
    return result;
}

ToolResult ToolResult::failure(std::string error, std::string output, Json extras) {
    ToolResult result;
    result.ok = false;
    // The error is set even when the given text is empty, so a failure shows a string in to_dict,
    // where a success shows null.
    result.error = std::move(error);
    result.output = std::move(output);
    result.data = extras.is_object() ? std::move(extras) : Json::object();
    return result;
}

Json ToolResult::to_dict() const {
    Json d = Json::object();
    d["ok"] = ok;
    d["output"] = output;
    d["error"] = optional_text(error);
    d["data"] = data;
    return d;
}

Json PlanStep::to_dict() const {
    Json d = Json::object();
    d["index"] = index;
    d["title"] = title;
    d["detail"] = detail;
    d["done"] = done;
    return d;
}

Json FileDiff::to_dict() const& { return FileDiff(*this).to_dict(); }

Json FileDiff::to_dict() && {
    Json d = Json::object();
    // An object's members are pairs with a const key, which its vector
    // copies rather than moves when it grows: room is made first, so the
    // texts are moved in and stay where they are.
    d.get_ref<Json::object_t&>().reserve(7);
    d["path"] = std::move(path);
    d["old_text"] = std::move(old_text);
    d["new_text"] = std::move(new_text);
    d["is_new"] = is_new;
    d["is_delete"] = is_delete;
    d["is_rename"] = is_rename;
    d["new_path"] = optional_text(new_path);
    return d;
}

// Pairs fences from left to right. For "a```py\nx\n```b" the opening fence is at 1, the newline at
// 6 and the closing fence at 9, giving language "py", code "x\n", start 1 and end 12. The code
// keeps its last line break.
std::vector<CodeBlock> extract_code_blocks(std::string_view text) {
    static constexpr std::string_view FENCE = "```";
    std::vector<CodeBlock> blocks;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find(FENCE, pos);
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t newline = text.find('\n', open + FENCE.size());
        // A block needs a line break after its opening fence and a closing fence after that. When
        // either is missing the scan ends, keeping the blocks found so far.
        if (newline == std::string_view::npos) {
            break;
        }
        const std::size_t close = text.find(FENCE, newline + 1);
        if (close == std::string_view::npos) {
            break;
        }
        CodeBlock block;
        block.language = trim_ascii(text.substr(open + FENCE.size(), newline - open - FENCE.size()));
        block.code = std::string(text.substr(newline + 1, close - newline - 1));
        block.start = open;
        block.end = close + FENCE.size();
        // Continues behind the closing fence, which would otherwise be taken as the opening of
        // another block.
        pos = block.end;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Text around the first block and any later blocks are dropped.
std::string strip_code_fences(std::string_view text) {
    const auto blocks = extract_code_blocks(text);
    return blocks.empty() ? std::string(text) : blocks.front().code;
}

}  // namespace brenvik
