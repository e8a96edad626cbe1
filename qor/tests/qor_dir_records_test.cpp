/*
 * Checks the defaults and the sharing behaviour of the directory and inner request/response
 * records. FreshRecords pins each field's value on a newly built record: counts start at 100, -1
 * or 0; some strings start empty, and some pointers start null. SharedListsAndMaps shows which
 * getters hand out live containers, which return copies, and which store the caller's shared
 * pointer as is.
 */
#include <gtest/gtest.h>

#include "qor/model/qor_dir_records.h"
#include "qor/model/qor_inner_records.h"

namespace {

// The default numbers fixed here are what callers see when they leave a field unset.
TEST(QorDirRecordsTest, FreshRecords) {
    QorListPathRequest listPath;
    QorListDirInnerRequest listDir;
    EXPECT_EQ(listPath.getMaxKeys(), 100);
    EXPECT_EQ(listDir.getMaxKeys(), 100);
    // The marker and delimiter are non-null empty strings, so they can be dereferenced without a
    // null check.
    EXPECT_EQ(*listDir.getMarker(), "");
    EXPECT_EQ(*listDir.getDelimiter(), "");

    QorGetFileStatusInnerResponse status;
    EXPECT_EQ(status.getSize(), -1);
    EXPECT_EQ(status.getModifyTime(), -1);
    EXPECT_EQ(status.getRestoreStatus(), 0);
    EXPECT_FALSE(status.getIsFolder());
    // Each string field of a fresh status is an allocated empty string, never null; the ASSERT
    // stops the loop before a null would be dereferenced.
    for (const auto& s : {status.getName(), status.getEtag(), status.getVersionId(),
                          status.getStorageClass(), status.getRequestId()}) {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(*s, "");
    }

    QorRenamePathRequest rename;
    EXPECT_EQ(rename.getBatchSize(), 0);
    // The rename lock has no default, unlike the rename request's string paths.
    EXPECT_EQ(rename.getRenameLock(), nullptr);
    EXPECT_EQ(*rename.getSrcPath(), "");

    QorArchiveDirInnerRequest archive;
    QorRestoreDirInnerRequest restore;
    EXPECT_EQ(archive.getPath(), nullptr);
    EXPECT_EQ(archive.getStorageClass(), nullptr);
    EXPECT_EQ(restore.getBucket(), nullptr);
    // The outer archive request fills in a storage class, while the inner archive request leaves
    // it null.
    QorArchiveDirRequest outer;
    EXPECT_NE(outer.getStorageClass(), nullptr);

    QorDeleteFilesInnerRequest deleteFiles;
    EXPECT_EQ(deleteFiles.getObjects(), nullptr);
}

// The list and map getters return the record's own containers, so pushing through a getter is
// visible on the next call.
TEST(QorDirRecordsTest, SharedListsAndMaps) {
    QorListDirInnerResponse listed;
    listed.getObjectList()->push_back(std::make_shared<ObjectSummary>());
    listed.getCommonPrefix()->push_back(std::make_shared<std::string>("d/"));
    EXPECT_EQ(listed.getObjectList()->size(), 1u);
    EXPECT_EQ(listed.getCommonPrefix()->size(), 1u);

    QorArchiveDirInnerResponse archived;
    archived.getArchiveResultList()->push_back(std::make_shared<std::string>("k"));
    EXPECT_EQ(archived.getArchiveResultList()->size(), 1u);
    EXPECT_TRUE(archived.getSkipResultList()->empty());

    QorCopyDirInnerResponse copies;
    (*copies.getCopyResultList())[std::make_shared<std::string>("a")] =
        std::make_shared<std::string>("b");
    // A fresh shared_ptr holding "a" finds the entry, so the map matches keys by string value, not
    // by pointer identity.
    EXPECT_EQ(*copies.getCopyResultList()->at(std::make_shared<std::string>("a")), "b");

    QorListAllMultipartUploadsResponse uploads;
    std::vector<QorListUploadInfo> list(2);
    uploads.setUploadList(list);
    // getUploadList hands back a copy; clearing it leaves the stored list of two entries intact.
    auto copy = uploads.getUploadList();
    copy.clear();
    EXPECT_EQ(uploads.getUploadList().size(), 2u);

    QorGetFileStatusRequest req;
    auto path = std::make_shared<std::string>("p");
    // setPath keeps the caller's pointer, so writing "q" through it afterwards changes what
    // getPath returns.
    req.setPath(path);
    *path = "q";
    EXPECT_EQ(*req.getPath(), "q");
    // Null is stored as given and not replaced by an empty string.
    req.setPath(nullptr);
    EXPECT_EQ(req.getPath(), nullptr);
}

}  // namespace
