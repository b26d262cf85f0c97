// A socket in front of a private server's that passes each client connection on to the server, and
// can stall one: a server that takes the connection (its handshake is answered) and then answers
// nothing more, as a server that hangs right after a client came. Nothing a real server does can be
// timed into that moment, so a test plays it here.
//
//   StallingProxy proxy(server.Socket());
//   setenv("PULSE_SERVER", proxy.Address().c_str(), 1);   // clients made from now on go through it
//   proxy.StallNext();    // the next connection is stalled after its handshake
//   proxy.DropAll();      // ends the connections there are, as a server that went away
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelvaro::test {

class StallingProxy {
public:
    // Listens at a socket of its own beside `serverSocket`; false from Listening() when it cannot.
    explicit StallingProxy(std::string serverSocket);
    ~StallingProxy();
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;

    bool Listening() const { return listener_ >= 0; }
    // The address a libpulse client is given: "unix:<path>".
    std::string Address() const { return "unix:" + path_; }

    // The next connection accepted passes the client's first two packets (its authentication and its
    // name, after which libpulse calls the context ready) and drops every later one.
    void StallNext();
    // Ends every connection there is now; later ones pass as before.
    void DropAll();
    // How many connections were accepted, and how many of them were stalled.
    int Accepted() const { return accepted_.load(); }
    int Stalled() const { return stalled_.load(); }

private:
    struct Link {
        int client = -1;
        int server = -1;
        bool stall = false;
        int packets = 0;           // the client's packets begun so far
        std::string header;        // the part of the current packet's descriptor read so far
        std::size_t remaining = 0; // payload bytes of the current packet still to come
        bool passing = true;       // whether the current packet goes on to the server
    };

    void Run();
    void Accept();
    // Moves what the client sent on, packet by packet; false once either side has closed.
    bool FromClient(Link& link);
    static void Close(Link& link);

    const std::string serverSocket_;
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // wakes the loop for a drop or the end
    std::atomic<bool> stallNext_{false};
    std::atomic<bool> dropAll_{false};
    std::atomic<bool> ending_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> stalled_{0};
    std::vector<Link> links_;  // the loop thread's own
    std::thread loop_;
};

}  // namespace pelvaro::test
