// Sharing one Database between threads, and surviving a writer that is
// killed mid-stream.

#include "db/database.h"
#include "db/db_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace brenvik;
using brenvik::testing::RawDb;
using brenvik::testing::TempDir;

namespace {

// Two writers and a reader call one Database at the same time without any lock of their own, so
// the object itself has to keep the calls apart. The checks wait until the three threads are
// joined.
TEST(DatabaseConcurrency, TwoWritersAndAReaderShareOneConnection) {
    TempDir dir;
    Database db(dir.path() / "studio.db");
    const Session session = db.create_session();
    constexpr int PER_WRITER = 1000;

    std::atomic<int> writers_left{2};
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    // Failures are gathered as text under a lock because an exception that leaves a std::thread's
    // function ends the whole process. After the joins the vector is read without the lock.
    const auto record_error = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(errors_mutex);
        errors.push_back(text);
    };

    const auto writer = [&](const std::string& tag) {
        try {
            for (int i = 0; i < PER_WRITER; ++i) {
                Message m;
                m.session_id = session.id;
                m.content = tag + ":" + std::to_string(i);
                db.add_message(m);
            }
        } catch (const std::exception& e) {
            record_error(tag + ": " + e.what());
        }
        // Stands after the catch so that a writer that failed still counts down; otherwise the
        // reader would loop for ever and r.join() would hang.
        --writers_left;
    };
    // A plain int is enough: one thread raises it, and the test reads it after that thread is
    // joined.
    int listings = 0;
    const auto reader = [&] {
        try {
            std::size_t last = 0;
            while (writers_left > 0) {
                const auto messages = db.list_messages(session.id, 100000);
                // Messages are only added here, so each listing must be at least as long as the
                // one before. The limit of 100000 is far above the 2000 rows written, so it never
                // cuts a listing short.
                if (messages.size() < last) record_error("a listing shrank");
                last = messages.size();
                ++listings;
            }
        } catch (const std::exception& e) {
            record_error(std::string("reader: ") + e.what());
        }
    };

    std::thread a(writer, "a");
    std::thread b(writer, "b");
    std::thread r(reader);
    a.join();
    b.join();
    r.join();

    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_GT(listings, 0);
    const auto messages = db.list_messages(session.id, 100000);
    // Fatal on a mismatch, since the checks below rely on a full listing of 2 * 1000 rows.
    ASSERT_EQ(messages.size(), 2u * PER_WRITER);
    // Every message is there once, and each writer's messages keep its order.
    std::map<std::string, int> next{{"a", 0}, {"b", 0}};
    std::set<std::string> ids;
    for (const Message& m : messages) {
        ids.insert(m.id);
        const auto colon = m.content.find(':');
        const std::string tag = m.content.substr(0, colon);
        // For "a:0" the tag is "a" and 0 must equal next["a"], which then becomes 1. The two
        // writers may interleave freely; a gap, a repeat or a swap within one tag fails.
        EXPECT_EQ(std::stoi(m.content.substr(colon + 1)), next[tag]++) << m.content;
    }
    EXPECT_EQ(ids.size(), messages.size());
    EXPECT_EQ(next["a"], PER_WRITER);
    EXPECT_EQ(next["b"], PER_WRITER);
}

// The child writes messages without end and reports each id on a pipe once
// add_message has returned; it is killed after `kill_after` reports.
std::vector<std::string> write_until_killed(const std::filesystem::path& file, const std::string& session_id,
                                            std::size_t kill_after) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    // The child never leaves this block: it loops until killed or ends through _exit, which skips
    // the exit handlers and buffered output inherited from the test process.
    if (child == 0) {
        close(fds[0]);
        try {
            Database db(file);
            for (int i = 0;; ++i) {
                Message m;
                m.session_id = session_id;
                m.content = "message " + std::to_string(i) + std::string(200, 'x');
                db.add_message(m);
                const std::string line = m.id + "\n";
                // The id goes out only after add_message returned. A kill between the two leaves a
                // stored but unreported message, which the caller's check allows.
                if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
            }
        } catch (...) {
            _exit(2);
        }
    }
    // The parent must drop its own write end, or read() would never see end of file after the
    // child dies.
    close(fds[1]);
    std::vector<std::string> confirmed;
    std::string pending;
    char buffer[4096];
    bool killed = false;
    ssize_t n;
    // Reading goes on after the kill until the pipe is empty, so the result can hold more than
    // kill_after ids, and each of them was reported.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        // A read can stop in the middle of an id. From "ab1\nab" this takes "ab1" and keeps "ab"
        // for the next read.
        while ((newline = pending.find('\n')) != std::string::npos) {
            confirmed.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
        if (!killed && confirmed.size() >= kill_after) {
            kill(child, SIGKILL);
            killed = true;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that stopped by itself, with code 2 after an exception or 3 after a failed write, is
    // caught here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended otherwise, status " << status;
    return confirmed;
}

TEST(DatabaseDurability, EveryReturnedAddMessageSurvivesSigkill) {
    TempDir dir;
    const auto file = dir.path() / "studio.db";
    std::string session_id;
    {
        // The block closes this connection before the first fork, as an SQLite connection must not
        // be carried into a child process.
        Database db(file);
        session_id = db.create_session().id;
    }
    // Grows over all rounds, so the last round also looks again for the ids of the first two.
    std::set<std::string> confirmed;
    // Several rounds, each reopening the file the previous child left behind.
    for (std::size_t kill_after : {40u, 150u, 90u}) {
        for (auto& id : write_until_killed(file, session_id, kill_after)) confirmed.insert(id);
        Database db(file);
        std::set<std::string> stored;
        for (const Message& m : db.list_messages(session_id, 1000000)) stored.insert(m.id);
        for (const std::string& id : confirmed) EXPECT_EQ(stored.count(id), 1u) << "lost message " << id;
        db.close();
        EXPECT_EQ(RawDb(file).scalar("PRAGMA integrity_check"), "ok");
    }
}

}  // namespace
