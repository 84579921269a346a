/*
 * Reads terminal output one character at a time through a small state machine and returns the
 * printable text as runs, each with the style in force when it was read. feed drives the states
 * and hands plain text to emit_text; a finished colour or style sequence goes to apply_sgr, which
 * changes style_ for whatever follows. State, collected parameters and style are members, so a
 * sequence cut off at the end of one chunk goes on with the next. Chunks must therefore arrive in
 * order, and reset has to come between unrelated streams.
 */
#include "ui/panels/terminal/ansi_sgr_parser.h"

#include <QList>
#include <QStringView>

#include <algorithm>

namespace brenvik {

namespace {

constexpr char16_t ESC = 0x1b;
constexpr char16_t BEL = 0x07;
// CAN and SUB break off a CSI sequence without applying it; BEL above ends a string sequence.
constexpr char16_t CAN = 0x18;
constexpr char16_t SUB = 0x1a;
// The one-character form of ESC [.
constexpr char16_t C1_CSI = 0x9b;
// A string sequence (OSC, DCS, ...) that never ends must not swallow the
// rest of the output, and a parameter list is never longer than this.
constexpr int MAX_STRING_SEQUENCE = 4096;
constexpr int MAX_CSI_PARAMS = 256;

// One parameter with its colon-separated sub-parameters; -1 stands for an
// empty field.
using Param = std::vector<int>;

// Splits at semicolons, then at colons: "1;38:5:208" gives {1} and {38, 5, 208}. Empty text still
// yields one parameter holding -1, so each Param has at least one value and apply_sgr may read
// param[0] unchecked.
std::vector<Param> split_params(const QString& text) {
    std::vector<Param> params;
    for (const QStringView field : QStringView(text).split(u';')) {
        Param param;
        for (const QStringView sub : field.split(u':')) {
            if (sub.isEmpty()) {
                param.push_back(-1);
                continue;
            }
            bool ok = false;
            // Six digits cannot overflow an int. Without the cut, a huge number would fail to
            // convert, become -1 and be taken by apply_sgr for 0, a full reset.
            const int number = sub.left(6).toInt(&ok);
            param.push_back(ok ? number : -1);
        }
        params.push_back(std::move(param));
    }
    return params;
}

// C0 controls (escape included), DEL and the C1 range.
bool is_control(char16_t u) { return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0); }

// Also turns away -1, the mark of an empty field.
bool is_byte(int value) { return value >= 0 && value <= 255; }

// Reads "5;n" or "2;r;g;b" (given as the values after 38/48), returning the
// colour and how many values it used, or a Default colour and the count to
// skip when the form is not understood.
std::pair<SgrColor, std::size_t> extended_color(const std::vector<int>& values) {
    // A 38 or 48 at the very end of the list has nothing to skip.
    if (values.empty()) return {SgrColor{}, 0};
    if (values[0] == 5) {
        if (values.size() >= 2 && is_byte(values[1])) {
            return {SgrColor{SgrColor::Kind::Indexed, static_cast<std::uint32_t>(values[1])}, 2};
        }
        // An index out of range is skipped along with its selector: in "38;5;300;1" both 5 and 300
        // are used up and the 1 still means bold.
        return {SgrColor{}, std::min<std::size_t>(values.size(), 2)};
    }
    if (values[0] == 2) {
        if (values.size() >= 4 && is_byte(values[1]) && is_byte(values[2]) && is_byte(values[3])) {
            // 255, 128, 0 becomes 0xff8000.
            const auto rgb = static_cast<std::uint32_t>(values[1] << 16 | values[2] << 8 | values[3]);
            return {SgrColor{SgrColor::Kind::Rgb, rgb}, 4};
        }
        return {SgrColor{}, std::min<std::size_t>(values.size(), 4)};
    }
    return {SgrColor{}, 1};
}

}  // namespace

// A field added to SgrStyle has to be compared here too, or runs that differ only in that field
// are merged and share one format.
bool SgrStyle::operator==(const SgrStyle& other) const {
    return foreground == other.foreground && background == other.background && bold == other.bold &&
           dim == other.dim && italic == other.italic && underline == other.underline && inverse == other.inverse &&
           strike == other.strike;
}

// Also drops a carriage return still waiting for its successor, so no line feed comes out for it.
void AnsiSgrParser::reset() {
    state_ = State::Text;
    csi_params_.clear();
    csi_private_ = false;
    sequence_length_ = 0;
    style_ = SgrStyle{};
}

// Starts a new run when the style has changed since the last one. Since runs is fresh for each
// feed, merging does not reach back into an earlier chunk.
void AnsiSgrParser::emit_text(std::vector<StyledRun>& runs, QStringView text) {
    if (runs.empty() || runs.back().style != style_) {
        runs.push_back(StyledRun{QString(), style_});
    }
    runs.back().text.append(text);
}

std::vector<StyledRun> AnsiSgrParser::feed(const QString& chunk) {
    std::vector<StyledRun> runs;
    for (int i = 0; i < chunk.size(); ++i) {
        const QChar c = chunk.at(i);
        const char16_t u = c.unicode();
        switch (state_) {
        // The line feed is emitted for "\r\n" and for a lone "\r" alike; the difference is whether
        // the current character is consumed with it. A carriage return that ends a chunk is
        // settled by the first character of the next one.
        case State::CarriageReturn:
            state_ = State::Text;
            emit_text(runs, u"\n");
            if (u == u'\n') break;
            --i;  // the character after a lone carriage return is read again as text
            break;
        case State::Text:
            if (u == ESC) {
                state_ = State::Escape;
            } else if (u == C1_CSI) {
                state_ = State::Csi;
                csi_params_.clear();
                csi_private_ = false;
            } else if (u == u'\r') {
                state_ = State::CarriageReturn;
            } else if (u == u'\n' || u == u'\t') {
                emit_text(runs, QStringView(&c, 1));
            } else if (is_control(u)) {
                // other control characters (bell, backspace, ...) are dropped
            } else {
                // a stretch of plain text goes out in one piece
                int end = i + 1;
                while (end < chunk.size() && !is_control(chunk.at(end).unicode())) ++end;
                emit_text(runs, QStringView(chunk).mid(i, end - i));
                // The loop's own increment then lands on end, the first character not yet taken.
                i = end - 1;
            }
            break;
        case State::Escape:
            // Restarts the count that limits a string sequence, which can be entered only from
            // this state.
            sequence_length_ = 0;
            if (u == u'[') {
                state_ = State::Csi;
                csi_params_.clear();
                csi_private_ = false;
            } else if (u == u']' || u == u'P' || u == u'X' || u == u'^' || u == u'_') {
                // OSC, DCS, SOS, PM and APC share one state, as their contents are dropped in the
                // same way up to the terminator.
                state_ = State::Osc;
            } else if (u == u'(' || u == u')' || u == u'*' || u == u'+' || u == u'#' || u == u'%') {
                // These take exactly one more character, as in ESC ( B, which must not show up as
                // text.
                state_ = State::Charset;
            } else if (u != ESC) {
                state_ = State::Text;  // a two-character sequence such as ESC 7 or ESC =
            }
            break;
        case State::Csi:
            if (u >= 0x30 && u <= 0x3f) {
                // Private markers give the final letter another meaning, so a sequence such as ESC
                // [ > 4 m must not be read as underline.
                if (u == u'<' || u == u'=' || u == u'>' || u == u'?') csi_private_ = true;
                if (csi_params_.size() < MAX_CSI_PARAMS) {
                    csi_params_.append(c);
                } else {
                    csi_private_ = true;  // too long to be a style; ignored when it ends
                }
            } else if (u >= 0x20 && u <= 0x2f) {
                csi_private_ = true;  // intermediate bytes: not a plain SGR sequence
            } else if (u >= 0x40 && u <= 0x7e) {
                // Sequences with another final byte, such as cursor movement or erasing, end here
                // without effect.
                if (u == u'm' && !csi_private_) apply_sgr(csi_params_);
                state_ = State::Text;
            } else if (u == ESC) {
                // An escape inside an unfinished sequence abandons it and begins a new one.
                state_ = State::Escape;
            } else if (u == CAN || u == SUB) {
                state_ = State::Text;
            }
            // any other control character inside a sequence is dropped
            break;
        case State::Osc:
            if (u == BEL) {
                state_ = State::Text;
            } else if (u == ESC) {
                state_ = State::OscEscape;
            } else if (++sequence_length_ > MAX_STRING_SEQUENCE) {
                // The character that passes the limit is still dropped; text shows again from the
                // one after it.
                state_ = State::Text;
            }
            break;
        case State::OscEscape:
            // ESC and a backslash together are the string terminator. After anything else the
            // escape is taken as the start of a new sequence and the character is read again, so a
            // colour change following an unterminated title still works.
            if (u == u'\\') {
                state_ = State::Text;
            } else {
                state_ = State::Escape;
                --i;
            }
            break;
        case State::Charset:
            state_ = State::Text;
            break;
        }
    }
    return runs;
}

// Applies the codes from left to right, so later ones win: "1;0;3" ends up italic and not bold.
void AnsiSgrParser::apply_sgr(const QString& text) {
    const std::vector<Param> params = split_params(text);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& param = params[i];
        // An empty field counts as 0, which makes the bare ESC [ m a reset.
        const int code = param[0] < 0 ? 0 : param[0];
        switch (code) {
        case 0: style_ = SgrStyle{}; break;
        case 1: style_.bold = true; break;
        case 2: style_.dim = true; break;
        case 3: style_.italic = true; break;
        // "4:0" switches underlining off; other sub-styles, such as "4:3", are shown as a plain
        // underline.
        case 4: style_.underline = param.size() < 2 || param[1] != 0; break;
        case 7: style_.inverse = true; break;
        case 9: style_.strike = true; break;
        case 21: style_.underline = true; break;
        case 22: style_.bold = style_.dim = false; break;
        case 23: style_.italic = false; break;
        case 24: style_.underline = false; break;
        case 27: style_.inverse = false; break;
        case 29: style_.strike = false; break;
        case 39: style_.foreground = SgrColor{}; break;
        case 49: style_.background = SgrColor{}; break;
        case 38:
        case 48: {
            SgrColor color;
            if (param.size() > 1) {
                // colon form: 38:5:n, 38:2:r:g:b or 38:2:<colour space>:r:g:b
                std::vector<int> values(param.begin() + 1, param.end());
                // Five or more values mean that a colour space field is present: 38:2::255:128:0
                // arrives as {2, -1, 255, 128, 0} and becomes {2, 255, 128, 0}.
                if (values[0] == 2 && values.size() >= 5) values.erase(values.begin() + 1);
                color = extended_color(values).first;
            } else {
                std::vector<int> values;
                // Four values are the longest form, the selector 2 and three components.
                for (std::size_t j = i + 1; j < params.size() && j <= i + 4; ++j) values.push_back(params[j][0]);
                const auto [found, used] = extended_color(values);
                color = found;
                // Steps over the colour's values, which would otherwise be read as codes. In
                // "1;38;5;208;4" the 38 is at index 1 and uses two values, so the loop goes on at
                // index 4, the underline.
                i += used;
            }
            (code == 38 ? style_.foreground : style_.background) = color;
            break;
        }
        default:
            if (code >= 30 && code <= 37) {
                style_.foreground = SgrColor{SgrColor::Kind::Indexed, static_cast<std::uint32_t>(code - 30)};
            } else if (code >= 40 && code <= 47) {
                style_.background = SgrColor{SgrColor::Kind::Indexed, static_cast<std::uint32_t>(code - 40)};
            } else if (code >= 90 && code <= 97) {
                // The bright colours follow the eight normal ones: 91 becomes index 9.
                style_.foreground = SgrColor{SgrColor::Kind::Indexed, static_cast<std::uint32_t>(code - 90 + 8)};
            } else if (code >= 100 && code <= 107) {
                style_.background = SgrColor{SgrColor::Kind::Indexed, static_cast<std::uint32_t>(code - 100 + 8)};
            }
            // blink, conceal, fonts and the rest are not shown
            break;
        }
    }
}

}  // namespace brenvik
