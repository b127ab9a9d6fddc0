// Placeholder of the administration console until the web-client build replaces it. The
// console's API lives under /admin/user/ (update, list, remove).
(function () {
  'use strict';
  var p = document.createElement('p');
  p.textContent = 'The administration console is not installed yet.';
  document.body.appendChild(p);
})();
