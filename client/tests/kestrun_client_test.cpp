// KestrunClient: defaults, the ClientletInfo message both ways, shared state of copies, the dead
// rule, and concurrent writers and readers.
#include "client/kestrun_client.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/generated/clientlet_info_proto.h"

using kestrun::protocol::type::ClientletInfoProto;

namespace {

TEST(KestrunClientTest, NewClientDefaults) {
    KestrunClient client;
    // A new client's id is -1, its strings null, its flags false and its start time 0.
    EXPECT_EQ(client.getClientId(), -1);
    EXPECT_EQ(client.getStorageId(), nullptr);
    EXPECT_EQ(client.getStorageTransferAddress(), nullptr);
    EXPECT_EQ(client.getOptions(), nullptr);
    EXPECT_FALSE(client.isStsConnected());
    EXPECT_FALSE(client.isNssConnected());
    EXPECT_EQ(client.getStsStartTime(), 0);
    EXPECT_FALSE(client.isDead());
}

TEST(KestrunClientTest, ClientInfoMessage) {
    KestrunClient fresh;
    // A fresh client encodes id -1 and leaves its null strings out of the message.
    auto info = ClientletInfoProto::fromData(fresh.toFbString());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getClientId(), -1);
    EXPECT_EQ(info->getStorageId(), nullptr);
    EXPECT_EQ(info->getOptions(), nullptr);

    KestrunClient other;
    other.setStorageId(S("old"));
    // Decoding sets every field the message carries, so the absent storage id replaces "old" with
    // null.
    ASSERT_TRUE(other.decode(fresh.toFbString()));
    EXPECT_EQ(other.getClientId(), -1);
    EXPECT_EQ(other.getStorageId(), nullptr);
    EXPECT_EQ(other.getOptions(), nullptr);

    KestrunClient full;
    full.setClientId(17);
    full.setStorageId(S("sts-3"));
    full.setOptions(S("k=v;x=y"));
    KestrunClient target;
    target.setStorageTransferAddress(S("10.0.0.1:9000"));
    target.setStsConnected(true);
    target.setNssConnected(true);
    target.setStsStartTime(1234);
    // Fields outside the message (transfer address, connected flags, start time) keep the target's
    // values.
    ASSERT_TRUE(target.decode(full.toFbString()));
    EXPECT_EQ(target.getClientId(), 17);
    EXPECT_EQ(*target.getStorageId(), "sts-3");
    EXPECT_EQ(*target.getOptions(), "k=v;x=y");
    // decode never touches what the message does not carry.
    EXPECT_EQ(*target.getStorageTransferAddress(), "10.0.0.1:9000");
    EXPECT_TRUE(target.isStsConnected());
    EXPECT_TRUE(target.isNssConnected());
    EXPECT_EQ(target.getStsStartTime(), 1234);
    // The decoded strings are copies.
    EXPECT_NE(target.getStorageId().get(), full.getStorageId().get());

    // A message without field 0 gives client id 0.
    flatbuffers::FlatBufferBuilder builder;
    // An empty table has no client id, and the flatbuffer default of 0 is decoded, not the
    // constructor's -1.
    builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(builder.StartTable())));
    ASSERT_TRUE(target.decode(S(std::string(
        reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()))));
    EXPECT_EQ(target.getClientId(), 0);
}

TEST(KestrunClientTest, DecodeRefusesBadInput) {
    // Null, empty, garbage and a 2097152-byte input must all fail and leave the client unchanged.
    for (const StringPtr& input :
         {StringPtr(), S(""), S("not a message"), S(std::string(2 * 1024 * 1024, 'q'))}) {
        KestrunClient client;
        client.setClientId(5);
        client.setStorageId(S("keep"));
        EXPECT_FALSE(client.decode(input));
        EXPECT_EQ(client.getClientId(), 5);
        EXPECT_EQ(*client.getStorageId(), "keep");
    }
}

TEST(KestrunClientTest, CopiesShareState) {
    KestrunClient a;
    // Copies share one state: changes through either copy show through the other.
    KestrunClient b = a;
    b.setClientId(9);
    b.setStorageTransferAddress(S("addr"));
    a.setNssConnected(true);
    EXPECT_EQ(a.getClientId(), 9);
    EXPECT_EQ(*a.getStorageTransferAddress(), "addr");
    EXPECT_TRUE(b.isNssConnected());
}

TEST(KestrunClientTest, DeadAfterMoreThanSixtySeconds) {
    KestrunClient client;
    client.updateLastContactTime(1000);
    // Dead only after more than 60 seconds: 60 after contact is alive, 61 is dead.
    EXPECT_FALSE(client.isDead(1000));
    EXPECT_FALSE(client.isDead(1060));
    EXPECT_TRUE(client.isDead(1061));
    // The overloads without an argument use the current time, so a client touched just now is
    // alive.
    client.updateLastContactTime();
    EXPECT_FALSE(client.isDead());
}

TEST(KestrunClientTest, TimerWritesWhileDataPathsRead) {
    KestrunClient client;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            // One thread writes the fields a timer would update while three readers read and
            // encode them.
            client.setStorageTransferAddress(S("host-" + std::to_string(i % 7)));
            client.setStsStartTime(i);
            client.setClientId(i);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                StringPtr address = client.getStorageTransferAddress();
                // A reader must see a null or whole "host-" address, never a partial one.
                if (address && address->rfind("host-", 0) != 0) ++bad;
                if (client.getStsStartTime() < 0) ++bad;
                // Every encoding taken mid-write must still parse.
                if (!ClientletInfoProto::fromData(client.toFbString())) ++bad;
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // The last write sets id 19999, the final value of i.
    EXPECT_EQ(client.getClientId(), 19999);
}

}  // namespace
