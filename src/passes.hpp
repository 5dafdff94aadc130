// The passes the menu and the command line call that rewrite the file: erase,
// append all, append from a source, change. Each is one pass over a data
// file's handle and a replacement; makes no file call of its own.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "datafile.hpp"
#include "employee.hpp"
#include "error.hpp"

namespace records {

// The passes that rewrite the file, for the menu and the command line alike.
// Each is one pass, under the exclusive lock from its scan to its rename.
// done is set once the new file is in place, as by commit(); an error with
// done set says only that the rename may not be on disk yet.

// Keeps every record not named name, through a replacement that takes the
// old file's place only once it is whole on disk; count is how many went.
// The records before the first match are the old file's bytes as they are;
// when nothing matches and the file is whole records, the new file would be
// the old one byte for byte, and the old one is left as it is.
error erase(datafile& f, std::string_view name, std::size_t& count, bool& done);

// Puts recs after the last whole record, all of them or none: the new file
// is the old one's whole records copied, then recs, put in its place by one
// rename. Whatever fails, or ends the process, before the rename leaves the
// file as it was. Nothing is done for no records.
error appendall(datafile& f, std::span<const employee> recs, bool& done);

// Records given one at a time, as an import reads them: next() gives the
// next, or false at the end or where the source gave up (stopped() tells
// which); again() starts it over, false where it cannot.
class source {
public:
    virtual bool next(employee& e) = 0;
    virtual bool stopped() const = 0;
    virtual bool again() = 0;

protected:
    ~source() = default;
};

// appendall() of what from gives, written to the new file as it comes, so
// that memory stays the same however many there are; a source that stops
// leaves the file as it was, and so does one that gives nothing. Where the
// pass must be made again (replacement::again()), from is started over;
// one that cannot be fails the pass with nothing done.
error appendfrom(datafile& f, source& from, bool& done);

// Writes e over the record that f's scan last gave, as datafile::overwrite()
// writes it; where another process has changed or deleted that record since
// it was read, nothing is written, and the error, of kind changed, says so.
// reached is how far a failed write got.
error modify(datafile& f, const employee& e, datafile::stage& reached);

// Writes e over the first record named name; found is false when there is
// none. Where another process changes that record between the search and the
// write, the search is made again. reached, when given, is how far a failed
// write got, as overwrite() tells it.
error change(datafile& f, std::string_view name, const employee& e, bool& found,
             datafile::stage* reached = nullptr);

}  // namespace records
