// The employee record and every access to the data file.
//
// EMP.DAT is a bare run of 48-byte records with no header: record k starts at
// byte 48 * k, and a trailing partial block is not a record. Temp.dat has the
// same format and lives only while a delete pass builds a new EMP.DAT to put
// in its place by a rename.
//
// A pass that changes records where they lie (Modify's write in place; a
// delete or import that rewrites EMP.DAT in place because it has other names
// or an owner this process cannot give a new file, or because it is held
// open) first puts past the last whole record, in EMP.DAT itself, what the
// next pass needs to finish it or undo it: its tail. A head (one 48-byte
// block at the records' end, beginning with a zero byte, so that it is no
// record this program writes), then for a rewrite the new records, then a
// trailer, the file's last bytes (which pass, where the records end, what
// goes where, the record before and after for Modify, the pass's salt, a
// check). The tail is synced before any record is changed and cut off, the
// file synced, once the records are in place: a file at rest is its records
// and nothing else. Every pass that takes the lock looks at the end of the
// file and finishes (or cuts off) a tail it finds before it reads or writes
// anything else; a tail whose trailer a power cut tore is found by its head.
//
// Why in the data file: whatever opens EMP.DAT, by any name (another hard
// link in any directory, a symbolic link, -f or EMP_FILE, any spelling),
// as any user who may write it, finds the tail, since it is the file; no
// other file, directory, owner, mode or device number takes part, so
// nothing left beside the file can lock anybody out or be applied to a
// file it was not made for (a file with the same inode number after a power
// cut, a backup put in its place). The costs: while a pass runs, and after a
// crash until the next pass, another program that reads EMP.DAT as records
// sees the tail's blocks after the records (the head as a record with an
// empty name, for a rewrite the new records again); and a rewrite in place
// needs room for the new records from the first one that moves, as a
// Temp.dat would (the records before it are neither copied nor moved).
//
// The layer's units: the record and its name rules (employee.hpp), what a
// failure is about (error.hpp), the tables its file calls go through
// (calls.hpp, inside the layer only), the data file's handle (datahandle.hpp,
// its file and locks; datafile.hpp, as a pass uses it), the recovery tail
// (tail.hpp and tailkept.hpp, inside the layer only), the delete's
// replacement (replacement.hpp) and the passes the menu and the command line
// call (passes.hpp). This header is the one that the rest of the program
// includes.
#pragma once

#include "datafile.hpp"
#include "employee.hpp"
#include "error.hpp"
#include "passes.hpp"
#include "replacement.hpp"
