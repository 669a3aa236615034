// A program's state seen from outside, as a test sees it after the fact:
// rows of a state database on a connection of the test's own, and the
// files of a folder.
#ifndef VSM_TESTS_STATE_FILES_H_
#define VSM_TESTS_STATE_FILES_H_

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Every row of a query on the database file (opened read-only, waiting for
// a writer's lock), columns joined by "|", NULL as ""; empty when the query
// cannot run.
std::vector<std::string> dbRows(const std::filesystem::path& dbFile, const std::string& sql);

// The first column of the first row, "" when there is none.
std::string dbValue(const std::filesystem::path& dbFile, const std::string& sql);

// Runs sql on a read-write connection of the test's own (waiting for a
// writer's lock); a failure fails the test.
void dbExec(const std::filesystem::path& dbFile, const std::string& sql);

// The bytes of a database file that a restore takes as sound: the
// program's tables, the config key "marker" holding `marker`, about `bulk`
// bytes more in config rows of their own, and rows naming each of
// `images`, the places of images in an archive (".vessomar/chats/<chat
// id>/sent/<name>" or ".../received/<name>"), as rows written in another
// working folder name them. Made in the working folder and removed there.
std::string programDatabase(const std::string& marker, std::size_t bulk = 0,
                            const std::vector<std::string>& images = {});
std::string programDatabase(const std::string& marker, const std::vector<std::string>& images);

// Everything at and below root: path -> mode, owner and group, and content,
// "folder" or a link's target; what a refused restore must leave as it was.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// File name -> content of every entry of dir (not recursive).
std::map<std::string, std::string> filesIn(const std::filesystem::path& dir);

#endif  // VSM_TESTS_STATE_FILES_H_
