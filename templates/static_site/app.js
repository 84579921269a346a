document.getElementById('theme').addEventListener('click', () => {
  document.body.classList.toggle('dark');
});
