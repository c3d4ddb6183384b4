// Compact JSON text, written straight into a string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::json {

/// Builds compact JSON; the commas between members and between elements come by themselves.
class Writer {
  public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    /// The key of the next object member; its value follows.
    void key(std::string_view name);
    /// A string with `"`, `\` and control characters escaped; other UTF-8 is copied as is.
    void string(std::string_view text);
    void boolean(bool value);
    void null();
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    /// The shortest decimal that reads back as the same float, laid out as Python's repr(float)
    /// lays out numbers (1.0, 0.0001, 1e-05, 1e+16); NaN and infinities are null.
    void f32(float value);
    /// As f32, for the same double.
    void f64(double value);
    /// A value that is already compact JSON text, copied as is.
    void raw(std::string_view json);

    /// The text written so far.
    const std::string& text() const { return out_; }
    /// Moves the text out, leaving the writer empty.
    std::string take();

  private:
    void begin_value();

    std::string out_;
    bool after_value_ = false;
};

}  // namespace vorn::json
