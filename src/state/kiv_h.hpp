// kiv_h: the state record of one PE.
//
// Every PE holds one complete copy; all arrays have the fixed capacities of the
// build (kiv_config.hpp). Storage is 0-based C arrays; the node numbering of the
// simulation is 1-based and is converted to storage indices only by the helpers
// body_ix() and cell_ix() below:
//   node 0               empty
//   node 1 .. nbodsmax   body slot of this PE      -> pos[body_ix(b)]
//   node > nbodsmax      cell number c             -> pos_cell[cell_ix(c)]
// The root is cell nbodsmax + 1, held in cell storage index 0.
// Per-body vectors are [slot][xyz] so that x, y, z of one body lie together
// (the body-file layout), per-cell ones [slot][component].
#pragma once
#include <cstddef>
#include <cstdint>

#include "kiv_config.hpp"
#include "state/fstr.hpp"

namespace kiv {

using fname_t = fstr<256>;

// Storage index of body node b (1 .. nbodsmax).
inline constexpr int body_ix(int b) { return b - 1; }
// Storage index of cell node c (> nbodsmax).
inline constexpr int cell_ix(int c) { return c - nbodsmax - 1; }
inline constexpr bool is_cell(int node) { return node > nbodsmax; }
inline constexpr bool is_body(int node) { return node >= 1 && node <= nbodsmax; }

struct kiv_h {
  // ---- per-body arrays (nbodsmax_loc slots; this PE's bodies in 1..nb_res_loc[me]) ----
  double pos[nbodsmax_loc][3];     // comoving position, in the length unit of rsize
  double vel[nbodsmax_loc][3];     // velocity dx/dp
  double acc[nbodsmax_loc][3];     // gravitational field g of the current step
  int32_t mark_bod_gr[nbodsmax_loc]; // 1 when the body got its force as a group member

  // ---- bodies received from other PEs --------------------------------------------
  double pos_rmt[nbodsmax_loc][3]; // positions of another PE's block; input staging on pe0
  double acc_rmt[nbodsmax_loc][3]; // accelerations computed here for the received bodies
  int32_t rmt_acc;                 // 1 while the force pass works on received bodies
  int32_t group_access;            // 0: target is a group member; 1: single-body walk

  // ---- per-cell arrays (ncells slots; slot 0 is the root) -------------------------
  int32_t subp[ncells][8];         // children as node numbers (0 empty)
  double pos_cell[ncells][3];      // centre of mass (geometric centre during the build);
                                   // also staging buffer of the body writers
  double centre_cell[ncells][3];   // geometric centre of the cell's cube (tree build)
  double mass_cell[ncells];        // cell mass
  double quad[ncells][5];          // traceless quadrupole xx, xy, xz, yy, yz
  int32_t mark_gr_cell[ncells];    // n>0 grouping cell of n bodies, -1 inside one, 0 none
  int32_t grouping[ncells];        // cell numbers of the grouping cells, 0..cg_loc-1

  // ---- tree bookkeeping ----------------------------------------------------------------
  int32_t root;                    // cell number of the root: nbodsmax + 1
  int32_t incells;                 // cells of the current tree
  int32_t lmax;                    // levels of the current tree
  int32_t cell_ss[nmax_level][2];  // first and last cell number of level l (index l-1)
  double size_level[nmax_level];   // cell edge of level l (index l-1)
  int32_t cg_loc;                  // grouping cells in `grouping`

  // ---- static parameter file -----------------------------------------------------
  fstr<40> headline;               // run title
  int32_t nsteps;                  // steps of this execution (clamped to tst_max - tstep)
  int32_t max_time;                // wall-clock budget [s]; <= 0 none
  double dtime;                    // time step in p
  double dtime_par;                // "DELTA T. =" as pe0 last read it (dtime may since
                                   // have been shortened onto an output)
  bool dt_var;                     // variable time step
  double tol;                      // opening parameter
  double eps;                      // softening length
  bool usequad;                    // use cell quadrupoles
  double omega_cdm, omega_hdm, omega_l;
  float hubble;                    // Hubble constant as read (single precision)
  int64_t nbodies;                 // bodies of the run (<= nbodsmax)
  double mass_read;                // mass of every body
  fname_t ibodfile;                // base name of body input and checkpoint files
  char inasc;                      // body input type A/B/R/S/T; later A or B
  fname_t f32;                     // base name of the snapshot files (snapshot name while writing)
  fname_t snap_last;               // name, without a repeat number, of this execution's last snapshot
  int32_t snap_repeat;             // its repeat number (1 for the first of its name; 0: none yet)
  char ouasc;                      // snapshot type A or B
  int32_t chk_file;                // checkpoint interval in passes

  // ---- dynamic parameter file ----------------------------------------------------
  double znow;                     // current redshift
  int32_t tstep;                   // steps since the simulation began; 0 = fresh start
  int32_t tst_max;                 // step number at which the simulation ends
  int32_t ncrit;                   // grouping level
  int32_t nbodcrit;                // largest number of bodies in a grouping cell
  double pstat;                    // carried parameter, kept in [0, 1]
  double gr_stat;                  // carried parameter
  int32_t l_end;                   // carried parameter
  double rsize;                    // edge of the periodic box
  double rmin[3];                  // lower corner of the box; rmin[2] = 0 after start-up
  double box_file[4];              // BOX SIZE, X/Y/Z MIN VER as params.dyn last held them (pe0)
  fstr<10> box_text[4];            // ... and their fields' texts, columns 11-19, 11-20 (pe0)
  fstr<5> gr_text;                 // GR.  PAR = field's text as read at start-up (pe0)

  // ---- output-redshift table -----------------------------------------------------
  float z32_ou[nz32_max];          // distinct output redshifts, decreasing, zeros after
  int32_t nr_z32;                  // values read from the table file
  int32_t z32_last;                // distinct output redshifts in z32_ou
  float z32_end;                   // smallest output redshift
  int32_t next_out;                // 1-based index in z32_ou of the next output
  int32_t wr_out32;                // 1 when the step just finished ends on an output

  // ---- time variable and cosmological constants ------------------------------------
  double tnow;                     // p of the velocities
  double tpos;                     // p of the drift; equal to tnow after a step
  double dtime2;                   // half step
  double lead;                     // how far (in p) the positions lead the velocities
  double alpha, alpha2, one_o_alpha, three_o_alpha;
  double om_sum;                   // omega_cdm + omega_hdm
  double f_ap;                     // friction factor of the velocity equation at a = 1
  double ap, bp;                   // friction and gravity coefficients, as last evaluated
  double one;                      // 1.0
  double tiny;                     // guard added to r and r^2 before dividing

  // ---- box, opening and force tables ---------------------------------------------
  double tol2inv;                  // 1 / tol^2
  double lbox, l2, linv;           // box edge, half edge, Ewald grid intervals per length
  double acsmooth[nsmooth];        // softened force fraction at u = k * h
  double phsmooth[nsmooth];        // softened potential fraction at u = k * h
  double fc[ngrid_ew][ngrid_ew][ngrid_ew][3]; // Ewald correction fc(i,j,k,c) -> fc[i-1][j-1][k-1][c-1]
  double rk[3][ngrid_ew];          // grid coordinates rk(i,a) -> rk[a-1][i-1]
  // fc again, arranged for the force sums: for grid point (i, j, k < ngrid_ew) the
  // three components at k and then at k + 1, each followed by a zero, so that the
  // two corners an interpolation takes along z fill one aligned 64-byte line.
  // Derived from fc by ewald_pairs.
  alignas(64) double fc_pairs[ngrid_ew][ngrid_ew][ngrid_ew - 1][8];

  // ---- run control ---------------------------------------------------------------
  int32_t halt_sim;                // 0 run on; 1 final output; 2 no output; 3 budget / last step

  // ---- PE identity and message passing ---------------------------------------------
  int32_t me;                      // rank
  int32_t npes;                    // number of PEs
  int32_t pe0;                     // rank that reads files and writes the log
  int32_t nb_res_loc[N_PES];       // bodies held by each PE, by rank
  int32_t nlong;                   // element count of the next message
  int32_t pe_indx;                 // loop index over PEs in the body writers and readers

  // ---- file names ----------------------------------------------------------------
  fname_t kiv_fnames;              // "kiv_fnames"
  fname_t parsfile;                // STAT_PARS
  fname_t par1file;                // DYN_PARS
  fname_t fewgrid;                 // EW_GRID
  fname_t fewtab;                  // EW_TAB
  fname_t fpar35;                  // OUT32_TAB
  fname_t ql_tab;                  // QL_TAB (read and echoed only)

  // ---- timers [s] ----------------------------------------------------------------
  double ctota;                    // single-body section of the local pass
  double ctotc;                    // whole remote pass
  double ctot_tree[3];             // the three phases of the last tree build

  // ---- tree-generation work lists, kept between calls -------------------------------
  int32_t temp1[nbodsmax_loc];     // body of list entry i
  int32_t par_temp1[nbodsmax_loc]; // cell holding list entry i
  int32_t sub_temp1[nbodsmax_loc]; // octant of entry i; scratch of the compaction
  int32_t ns_treegen;              // cells created in the current cycle
  int32_t icicl;                   // cycle counter

  // Number of bodies resident on this PE.
  int32_t nloc() const { return nb_res_loc[me]; }

  // The record is several megabytes that the force passes read all over (the Ewald
  // table above all): it is placed on 2 MB boundaries and offered huge pages, so
  // that its look-ups do not each need an address translation of their own.
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;
};

// Zero or blank every field (the state at process start).
void kiv_reset(kiv_h& s);

// The process-wide state record used by the program (allocated on first use).
kiv_h& kiv_global();

} // namespace kiv
