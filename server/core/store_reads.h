// The store's reads of its figures: the StoreOps slots of the same names
// (store.h says what each returns and costs).
#pragma once

#include <string>
#include <vector>

#include "store_core.h"

StoreStatus store_group(Store* store, const GroupKey& key, GroupSummary* out);
StoreStatus store_groups(Store* store, const std::string& version, GroupKind kind,
                         const std::string& model_key, std::vector<GroupSummary>* out);
StoreStatus store_percentiles(Store* store, const GroupKey& key, const std::vector<double>& ps,
                              std::vector<double>* out);
StoreStatus store_scores_at(Store* store, const GroupKey& key, const std::vector<int64_t>& ranks,
                            std::vector<double>* out);
StoreStatus store_rank(Store* store, const GroupKey& key, double score, ScoreRank* out);
StoreStatus store_histogram(Store* store, const GroupKey& key, int shift,
                            std::vector<BucketCount>* out);
StoreStatus store_cells(Store* store, const CellFilter& filter, std::vector<MergedCells>* out);
StoreStatus store_cells_best(Store* store, const CellFilter& filter, double from,
                             GroupSummary* out);
StoreStatus store_versions(Store* store, std::vector<VersionTotals>* out);
StoreStatus store_change_mark(Store* store, int64_t* mark);
StoreStatus store_facets(Store* store, const std::string& version, std::vector<Facet>* out);
StoreStatus store_names(Store* store, const std::string& version, const std::string& model_key,
                        std::vector<CpuName>* out);
StoreStatus store_version_names(Store* store, const std::string& version,
                                std::vector<ModelCpuName>* out);
StoreStatus store_kind_groups(Store* store, const std::string& version, GroupKind kind,
                              std::vector<GroupSummary>* out);
StoreStatus store_split_groups(Store* store, const std::string& version, GroupKind kind,
                               const std::string& split_text, int64_t split_number,
                               std::vector<GroupSummary>* out);
StoreStatus store_refresh_figures(Store* store);

// The two statements of a cells read: the merged counts per model, and the
// merged coarse buckets per model; both take `params`.
struct CellsSql {
  std::string counts;
  std::string buckets;
  DbParams params;
};
CellsSql cells_sql(const StoreBackend& backend, const CellFilter& filter);
// cells_best's statement: `filter`'s columns and the floor `from`.
struct BestSql {
  std::string sql;
  DbParams params;
};
BestSql cells_best_sql(const StoreBackend& backend, const CellFilter& filter, double from);
