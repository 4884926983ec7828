// Cell properties: masses, centres of mass and traceless quadrupoles of the tree.
#include <cstring>

#include "run/log.hpp"
#include "tree/tree.hpp"

namespace kiv {

// Bottom-up over the levels, deepest first, so every child cell is complete before
// its parent. Leaves mass_cell, pos_cell (centre of mass, replacing the geometric
// centre) and, with usequad, quad for every cell of the tree; zero beyond it.
//
// The quadrupole of a cell about its centre of mass x_c is
//   Q = sum_b m_b (3 d_b d_b^T - |d_b|^2 I),   d_b = x_b - x_c,
// built from the children's own traceless moments Q_k about their centres x_k by
// the parallel-axis shift  Q = sum_k [Q_k + m_k (3 d d^T - |d|^2 I)],  d = x_k - x_c.
void cell_prop(kiv_h& s) {
  std::memset(s.mass_cell, 0, sizeof s.mass_cell);
  std::memset(s.pos_cell, 0, sizeof s.pos_cell);
  if (s.usequad) std::memset(s.quad, 0, sizeof s.quad);

  const double m_body = s.mass_read;
  for (int l = s.lmax; l >= 1; --l) {
    const int first = cell_ix(s.cell_ss[l - 1][0]);
    const int last = cell_ix(s.cell_ss[l - 1][1]);
    for (int c = first; c <= last; ++c) {
      // Gather the non-empty children: mass, position, own moment.
      double m_k[8], x_k[8][3];
      const double* q_k[8];
      int n = 0;
      for (int k = 0; k < 8; ++k) {
        const int v = s.subp[c][k];
        if (v > nbodsmax) {
          const int cv = cell_ix(v);
          m_k[n] = s.mass_cell[cv];
          for (int d = 0; d < 3; ++d) x_k[n][d] = s.pos_cell[cv][d];
          q_k[n] = s.quad[cv];
        } else if (v >= 1) {
          m_k[n] = m_body;
          for (int d = 0; d < 3; ++d) x_k[n][d] = s.pos[body_ix(v)][d];
          q_k[n] = nullptr;
        } else {
          continue;
        }
        ++n;
      }

      // Mass and centre of mass.
      double m_c = 0, x_c[3] = {0, 0, 0};
      for (int i = 0; i < n; ++i) {
        m_c += m_k[i];
        for (int d = 0; d < 3; ++d) x_c[d] += m_k[i] * x_k[i][d];
      }
      for (int d = 0; d < 3; ++d) x_c[d] /= m_c;
      s.mass_cell[c] = m_c;
      for (int d = 0; d < 3; ++d) s.pos_cell[c][d] = x_c[d];

      // Traceless quadrupole about the centre of mass (a lone body has none).
      if (!s.usequad || !(m_c > m_body)) continue;
      double q[5] = {0, 0, 0, 0, 0};
      for (int i = 0; i < n; ++i) {
        const double dx = x_k[i][0] - x_c[0];
        const double dy = x_k[i][1] - x_c[1];
        const double dz = x_k[i][2] - x_c[2];
        const double m = m_k[i];
        const double r2 = dx * dx + dy * dy + dz * dz;
        static constexpr double zero[5] = {0, 0, 0, 0, 0};
        const double* qk = q_k[i] ? q_k[i] : zero;
        q[0] += 3 * dx * dx * m + qk[0] - m * r2;
        q[1] += 3 * dx * dy * m + qk[1];
        q[2] += 3 * dx * dz * m + qk[2];
        q[3] += 3 * dy * dy * m + qk[3] - m * r2;
        q[4] += 3 * dy * dz * m + qk[4];
      }
      for (int a = 0; a < 5; ++a) s.quad[c][a] += q[a];
    }
  }

  const int r = cell_ix(s.root);
  say(s, {"CELL_PROP: mass root", s.mass_cell[r], double(s.nbodies) * s.mass_read, "pos. root",
          s.pos_cell[r][0], s.pos_cell[r][1], s.pos_cell[r][2], "quad. root", s.quad[r][0],
          s.quad[r][1], s.quad[r][2], s.quad[r][3], s.quad[r][4]});
}

} // namespace kiv
