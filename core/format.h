// Rewriting a received line into its model's record: a function of the
// model's row, the line and the time the line was taken from the port.
#pragma once

#include <string>
#include <string_view>

#include "core/models.h"
#include "platform/clock.h"

namespace tallyport {

// Appends the record of `line` (its characters, without CR LF) to `out`,
// ending in CR LF; most layouts start it with "yy/mm/dd hh:mm;ss,". False,
// with `out` as it was, when the model refuses the line: a model-2 line
// starting with a space, or a line whose record, with a NUL after it, would
// not fit the 20000-byte buffer. A null row keeps the line as it came.
bool FormatRecord(const ModelInfo* model, std::string_view line, const LocalTime& at,
                  std::string& out);

// Why FormatRecord refused `line`: true when its model refuses it (a model-2
// line starting with a space), false when its record would not fit.
bool RefusedByModel(const ModelInfo* model, std::string_view line);

// Where a record of the column layout carries the "A" that starts a series
// file; true when `record` carries it.
bool StartsSeries(std::string_view record);

}  // namespace tallyport
