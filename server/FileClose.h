#pragma once
// Closing one open file of a connection, as the close request, the short
// read that ends a file, the end of a reading stream and the stream's own
// failures do it.
namespace TolvadProtocol {

struct dbp_packet;
class Process;

// Closes the connection's open file `handle` and takes it out of the
// open-file list:
// - a query result is closed; no lock is released;
// - a file open for reading must come without final data (`dataLength` 0;
//   else *fatal = "database protocol error", and the file is closed all
//   the same); its shared lock is given back;
// - a file open for writing reports the failure of an earlier deferred
//   write as *failure, or else writes the `dataLength` bytes of `data`
//   (*written counts them; a failed write is *failure); its exclusive lock
//   is given back.
// Failures of the open-file list, of the close and of the lock release go to
// *fatal (an unknown handle: "protocol argument error"). `request` is not
// used.
void do_file_close(dbp_packet* request, Process* connection, const char** fatal, const char** failure, int handle,
                   int dataLength, char* data, int* written);

}  // namespace TolvadProtocol
