// The lint rules of the local pages' style sheet (scripts/check-pages): Stylelint's recommended
// set. Its rule that a less specific selector comes before a more specific one is off: the sheet
// is ordered by component and page, and putting it in that order would move rules across the
// cascade.
export default {
  extends: ["stylelint-config-recommended"],
  rules: {
    "no-descending-specificity": null,
  },
};
