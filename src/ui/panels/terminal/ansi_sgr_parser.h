#pragma once
// Turns a command's output into styled text runs: SGR sequences (colours,
// bold, italic, underline, inverse, strike-through) set the style of the
// text that follows; every other escape sequence and control character is
// dropped. Sequences split across chunks are held until they are complete.

#include <QString>
#include <QStringView>

#include <cstdint>
#include <vector>

namespace brenvik {

// A colour as the output asked for it: none (the terminal's default), one of
// the 256 indexed colours, or a 24-bit value.
struct SgrColor {
    enum class Kind : std::uint8_t { Default, Indexed, Rgb };
    Kind kind = Kind::Default;
    std::uint32_t value = 0;  // index 0..255, or 0xRRGGBB

    bool operator==(const SgrColor& other) const { return kind == other.kind && value == other.value; }
    bool operator!=(const SgrColor& other) const { return !(*this == other); }
};

struct SgrStyle {
    SgrColor foreground;
    SgrColor background;
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    bool inverse = false;
    bool strike = false;

    bool operator==(const SgrStyle& other) const;
    bool operator!=(const SgrStyle& other) const { return !(*this == other); }
};

struct StyledRun {
    QString text;  // may hold line feeds and tabs, no other control character
    SgrStyle style;
};

class AnsiSgrParser {
public:
    // The runs of this chunk, in order; adjacent runs of one style are merged.
    // A carriage return directly before a line feed is dropped; a lone one
    // becomes a line feed, so that progress lines stay readable.
    std::vector<StyledRun> feed(const QString& chunk);
    // Forgets the style and any incomplete sequence.
    void reset();
    const SgrStyle& style() const { return style_; }

private:
    void apply_sgr(const QString& params);
    void emit_text(std::vector<StyledRun>& runs, QStringView text);

    enum class State : std::uint8_t { Text, Escape, Csi, Osc, OscEscape, Charset, CarriageReturn };
    State state_ = State::Text;
    QString csi_params_;  // parameter bytes of the CSI sequence being read
    bool csi_private_ = false;
    int sequence_length_ = 0;  // bytes swallowed by the current sequence
    SgrStyle style_;
};

}  // namespace brenvik
