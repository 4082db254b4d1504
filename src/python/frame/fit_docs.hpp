// Sentences that the `fit` docstrings of several classes share, so that a fact every such fit
// has is told in the same words wherever a user reads it. Each is a string literal that starts
// with a space and is appended to the class's own text:
//
//   def_fit<PyLda>(cls, "fit", ..., "Fit on a Corpus or a list of token lists; returns self."
//                  MEROVA_DOC_SAMPLING_PHASE("`topic_word` and `doc_topic`"));
#pragma once

// The collapsed-Gibbs fits that average snapshots after their main loop; `estimates` names what
// the snapshots are averaged into.
#define MEROVA_DOC_SAMPLING_PHASE(estimates)                                                              \
  " After the `iters` sweeps come `num_samples` x `sample_interval` more (125 at the defaults), whose " \
  "`num_samples` snapshots are averaged into " estimates ". Progress covers the `iters` sweeps only, "  \
  "so a progress bar reads 100 % before the fit returns. `num_samples=1, sample_interval=0` skips "      \
  "these sweeps and keeps the final state."

// The variational-EM fits of the logistic-normal models, which may start from the spectral
// initialiser before their first report.
#define MEROVA_DOC_SPECTRAL_SETUP                                                                          \
  " The first progress report comes after the first iteration; before it the fit builds its starting "    \
  "topics and shows nothing. With init=\"spectral\" (the default) that is the spectral initialiser, which " \
  "on a large corpus can take as long as tens of iterations (about 10 s on 55,000 documents)."

// The fits that take no `progress` keyword.
#define MEROVA_DOC_RUNS_SILENTLY \
  " The fit runs silently: it takes no `progress` and reports nothing until it returns (Ctrl-C still stops it)."

// The fits whose side inputs refer to the documents (a row, label or value per document, or
// document positions).
#define MEROVA_DOC_ROWS_FOLLOW_CORPUS                                                                     \
  " Inputs given per document (rows, labels, values or document positions) follow the documents of "     \
  "`data` in order. Token lists keep every document, but a Corpus made by Corpus.from_documents holds " \
  "only the documents its pruning left non-empty: take the entries of the kept documents, at "           \
  "`corpus.kept_indices` (their input positions), or match them by `corpus.doc_names`."
