#pragma once
// Closing one open file of a connection, as the file requests, the end of a
// reading stream and the end of a connection do it.
//
// For now only the close of a connection's stream file is served: the
// open-file list that maps handles to files comes with the file requests.
namespace TolvadProtocol {

struct dbp_packet;
class Process;

// Closes the connection's file with that handle, writing `dataLength` bytes
// of `data` first to a file open for writing. *written counts the bytes of
// that write; failures that must end the connection go to *fatal, the
// failure of the final write to *failure. A handle that is not the
// connection's stream file is left alone.
void do_file_close(dbp_packet* request, Process* connection, const char** fatal, const char** failure, int handle,
                   int dataLength, char* data, int* written);

}  // namespace TolvadProtocol
