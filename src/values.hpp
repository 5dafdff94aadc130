// The command line's strict values: a name, an age and a salary as typed
// or as an import's fields, each refused with the reason why, and the note
// for a salary that a record cannot hold exactly.
#pragma once

#include <string>
#include <string_view>

#include "records.hpp"

namespace emp {

// An argument as a message shows it: in quotes, control bytes as '?', cut
// short when long, so that the message stays one line.
std::string quoted(std::string_view v);

// Each gives the reason its value was refused, empty when it was not.

// A name to store: 1 to 39 bytes, none of the characters names.hpp bars.
std::string badname(std::string_view v);

// A name searched for: as badname() has it, but longer too, since one of 40
// bytes or more finds a stored name that fills all 40 (records::named).
std::string badsought(std::string_view v);

// The three values of a record into e, or the line that says which one is
// wrong, label naming the name ("NEWNAME"). What an export writes is taken
// too where exported is set: escaped bytes, a 40-byte name, inf and nan.
std::string badrecord(std::string_view name, std::string_view age, std::string_view salary,
                      records::employee& e, const char* label = "NAME", bool exported = false);

// The salary typed as `typed`, stored as bs, does not read back as the same
// number: the shortest decimal of bs (as export writes it) is another
// number than the one typed (1234567.89 is stored as 1234567.875; 0.1 reads
// back as 0.1). A salary that is no number is never rounded.
bool rounded(std::string_view typed, float bs);

// The note for it: "1234567.89 is stored as 1234567.875", the stored value
// in full.
std::string roundednote(std::string_view typed, float bs);

}  // namespace emp
