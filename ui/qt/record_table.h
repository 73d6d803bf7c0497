// The table both windows show their rows in: whole rows selected, nothing edited in place, and
// every row as high as the font, so that no row is measured from its contents and a hundred
// thousand rows cost nothing until they are scrolled into view.
#pragma once

#include <QHeaderView>
#include <QTableView>

namespace ui {

inline void SetUpRecordTable(QTableView& table, int rowHeight) {
  table.setSelectionBehavior(QAbstractItemView::SelectRows);
  table.setSelectionMode(QAbstractItemView::ExtendedSelection);
  table.setEditTriggers(QAbstractItemView::NoEditTriggers);
  table.setWordWrap(false);
  table.setShowGrid(false);
  table.setTabKeyNavigation(false);  // Tab leaves the table, as in the other fields
  table.verticalHeader()->hide();
  table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table.verticalHeader()->setDefaultSectionSize(rowHeight);
  table.horizontalHeader()->setHighlightSections(false);
  table.horizontalHeader()->setStretchLastSection(true);
}

}  // namespace ui
