// Inside the records layer only: taking an advisory lock (either of a file's
// two), waiting for as long as another process holds it (or holds the file
// open without sharing it) and telling the wait, and the count of data files
// holding one that holds back stops. Owns the count and the wait's
// hook; whose lock it is stays with the handle that took it.
#pragma once

#include <functional>

#include "files.hpp"

namespace records {

// One more data file holds a lock, or one less: while any does, stops wait.
void countholder();
void dropholder();
int holdercount();

// A lock that another process holds is tried again every little while,
// and the wait is told once it has gone on for half a second. With
// `stops`, stops are held from before the lock is granted, and not held
// back while it is waited for: a wait holds no lock of this process's.
int awaitlock(files::handle h, bool exclusive, bool stops);
// The same for the scan lock (files::scanlock), which a listing holds for
// its whole pass and a rewrite in place waits for.
int awaitscan(files::handle h, bool exclusive, bool stops);

// An open of the data file, made again for as long as another program's
// handle does not share the file for it (files::sharing()), and the wait
// told as a lock's is: a program that holds the file open so is waited out
// like one that holds its lock.
int awaitopen(const std::function<int()>& open);

// The lock, waited for as long as another process holds it.
int lockon(files::handle h, bool exclusive);

}  // namespace records
