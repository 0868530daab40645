// A write's records as readings: each record's fields as JSON numbers
// where they are numbers, for tools that chart or store them without a
// parser of their own (the values topic, site/broker_messages.h).
//
// The layouts name no field but the time, so fields are named by their
// place after it: "f1", "f2", ... A field is a number when it reads as one
// in the instrument's own form (a sign, digits, a decimal point, an
// exponent); it goes out as the same digits, made valid JSON by text alone
// ("+001.230" is 1.230), never through a float, so no digit is gained or
// lost. Spaces around a field are the layout's padding, not its value. An
// empty field is null, any other text a string.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "site/broker_messages.h"

namespace tallyport {

struct Reading {
    std::string time;  // ISO 8601 with milliseconds and UTC offset
    // Name and JSON value, in the record's order.
    std::vector<std::pair<std::string, std::string>> values;
};

// One field as a JSON value: a number, a string or null.
std::string JsonValueOf(std::string_view field);

// One record (without its CR LF) of model `model` (1 to 10; 0: none
// known) as a reading. Its time is the record's own timestamp where its
// layout gives it one, else `writeTime`, the journal's time of the write;
// the UTC offset is the write's either way.
Reading ReadingOf(int model, std::string_view record, std::string_view writeTime);

// The values message of a write of records, for the station `host` (as the
// site names it): one JSON object whose "records" array holds each
// record's reading with all that names it, so a tool that splits the
// array has each reading whole.
std::string FormatValuesMessage(const RecordMessage& m, std::string_view host);

// The host a topic prefix names at the site: its last level.
std::string HostOfPrefix(std::string_view topicPrefix);

}  // namespace tallyport
