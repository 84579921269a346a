#pragma once
// Internal to the client: the parts of a reply beside its answer text. The
// native tool calls of a streamed reply arrive as deltas that are put
// together by their index; reasoning arrives in its own member or as a
// <think>...</think> block at the start of the content, and is kept apart
// from the answer.

#include "core/json.h"
#include "inference/brenvik_client.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::detail {

// Puts the `tool_calls` deltas of a stream together. Servers differ: most
// give an `index`, an `id` and `function.name` in the first delta of a call
// and its `arguments` in fragments; some send a whole call in one delta,
// leave out `index`, or give `arguments` as an object.
class ToolCallAssembler {
public:
    // One `tool_calls` member of a delta (anything but a list adds nothing).
    void add(const Json& tool_calls);
    // The calls in the order they began; calls without a name are left out.
    std::vector<NativeToolCall> calls() const;
    bool empty() const { return calls_.empty(); }
    // Bytes held, for the reply's size limit.
    std::size_t bytes() const { return bytes_; }

private:
    struct Pending {
        std::optional<long long> index;
        NativeToolCall call;
    };
    Pending& target(const Json& delta);

    std::vector<Pending> calls_;
    std::size_t bytes_ = 0;
};

// The calls of a whole reply's `message.tool_calls`.
std::vector<NativeToolCall> message_tool_calls(const Json& message);

// The reasoning text one message or delta carries in `reasoning_content` or
// `reasoning` ("" when none).
std::string reasoning_member(const Json& message);

// Splits content into thinking and answer: a <think> block that opens the
// content (after white space) is thinking up to its </think>, and so is
// everything after it while it stays open. Works on pieces as they stream.
class ThinkSplitter {
public:
    using Sink = std::function<void(const std::string&)>;
    // Hands each piece on to `answer` or `thinking` as soon as it is known
    // which it is.
    void feed(std::string_view piece, const Sink& answer, const Sink& thinking);
    // The end of the content: what is still held back goes where it belongs.
    void finish(const Sink& answer, const Sink& thinking);

private:
    enum class State { START, THINKING, AFTER_THINKING, ANSWER };
    State state_ = State::START;
    std::string held_;  // bytes not yet placed (a possible tag cut between pieces)
};

// A whole text split as ThinkSplitter does: {answer, thinking}.
std::pair<std::string, std::string> split_thinking(std::string_view content);

}  // namespace brenvik::detail
