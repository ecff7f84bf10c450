// Glyphs, colours and fixed positions of the progress screen.
#pragma once

// Code page 437 characters of the frame and the bar.
constexpr unsigned char glyph_top_left = 0xC9;     // ╔
constexpr unsigned char glyph_top_right = 0xBB;    // ╗
constexpr unsigned char glyph_bottom_left = 0xC8;  // ╚
constexpr unsigned char glyph_bottom_right = 0xBC; // ╝
constexpr unsigned char glyph_side = 0xBA;         // ║
constexpr unsigned char glyph_tee_left = 0xCC;     // ╠
constexpr unsigned char glyph_tee_right = 0xB9;    // ╣
constexpr unsigned char glyph_line = 0xCD;         // ═
constexpr unsigned char glyph_tick_down = 0xD1;    // ╤ marks every 10 % on the top border
constexpr unsigned char glyph_tick_up = 0xCF;      // ╧ marks every 10 % on the scale border
constexpr unsigned char glyph_bar_cell = 0xDB;     // █ one cell per 2 %

// The bar cells are yellow; everything else keeps the terminal's colour.
constexpr int bar_colour = 14;

// Frame geometry: 13 spaces, the left border, 50 inner cells, the right border.
constexpr int frame_indent_columns = 13;
constexpr int frame_inner_columns = 50;
constexpr int frame_first_inner_column = 15;
constexpr int frame_tick_spacing_columns = 5; // ticks at columns 20, 25, ..., 60
constexpr int frame_gap_rows = 2;             // empty rows between the heading and PLEASE WAIT
constexpr int frame_open_rows = 3;            // empty framed rows below the estimate row

// Rows and columns that the refresh writes to.
constexpr int bar_row = 9;
constexpr int bar_first_column = 15;
constexpr int bar_cells_full = 50;
constexpr int elapsed_row = 11;
constexpr int estimate_row = 13;
constexpr int text_column = 15;
constexpr int rest_column = 1; // where the cursor waits between refreshes
constexpr int rest_row = 21;
