#pragma once
// The catalog of a models folder: every algorithm whose record (info file) lies in
// it, read without changing anything. It feeds the model listing of the web page;
// the key database stays the index of the Parts' endpoints.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace store {

// One input of a model: its name and the training range the record keeps for it
// (the Minmax text, three decimals; nothing when the record has no entry for it).
struct CatalogInput {
  std::string name;
  std::optional<double> min;
  std::optional<double> max;
};

// What a record says about one algorithm.
struct CatalogEntry {
  std::string algokey;
  std::string algo;        // model key of the chosen kind
  std::string kind;        // display name ("Linear Regression", ...)
  std::string dependent;   // dependent variable as requested
  std::string filename;    // data file as requested
  std::string created;     // the record's timestamp text
  std::string folder;      // Fullpathtomodels: where its model files are
  std::string minmax;      // the record's Minmax text
  double accuracy = 0;     // Forecastaccuracy
  bool classifier = false; // a classify=1 training (no YMean in the record)
  std::string found_in;    // the folder its info file was read from
  std::vector<CatalogInput> inputs;  // Fieldnames without the row label, in order
};

// Parses a record's JSON text (regression or classifier shape).
core::Result<CatalogEntry> ParseCatalogEntry(std::string_view json);

// The entry of algokey in folder: "<key>_.info", or "<key>_.infow" when only that
// one exists (nothing is renamed). An unsafe key or no record fails.
core::Result<CatalogEntry> ReadCatalogEntry(const std::string& folder, const std::string& algokey);

// Every record in folder, by algorithm key in byte order. Files that do not parse
// are left out; a folder that does not exist has none.
std::vector<CatalogEntry> ListCatalog(const std::string& folder);

// The same, then the records of trainings whose models folder is another one (a
// stream training names its own): the key database dbname keeps every training's
// record with its predictions file, whose folder holds the info file. A key found in
// folder keeps that entry; a database that cannot be read adds nothing.
std::vector<CatalogEntry> ListCatalog(const std::string& folder, const std::string& dbname);
// The entry of algokey in folder, or else in the folder the key database's record
// names.
core::Result<CatalogEntry> FindCatalogEntry(const std::string& folder, const std::string& dbname,
                                            const std::string& algokey);

// Splits a Fieldnames text (the row label first) and a Minmax text into the inputs.
std::vector<CatalogInput> CatalogInputs(std::string_view fieldnames, std::string_view minmax);

}  // namespace store
